// What the installation subsystem's files share and show their tests. Not
// for callers outside src/install: they use the public headers beside it.
#pragma once

#include <windows.h>

#include <string>

#include "common/system_library.h"
#include "install/installation_root.h"

namespace lumora {

// Directory of the running executable, without the trailing backslash;
// empty when GetModuleFileNameW fails.
std::wstring GetExecutableDirectory();

// S_OK with `buffer` holding the REG_SZ / REG_EXPAND_SZ data of the value
// (32-bit view first, the 64-bit view only if the key does not open there);
// E_FAIL otherwise. `read`, when given, gets whether the key opened, the
// query's status and the value's type.
HRESULT QueryRegistryString(HKEY root, const std::wstring& sub_key, const std::wstring& value_name, wchar_t* buffer,
                            DWORD capacity, InstallationSettingRead* read = nullptr);

// The setting's text from the user's hive (the interactive user's when
// asked), else the machine's; empty when neither has it. Unlike
// FindInstallationDirectory, it asks the user's hive whether or not
// per-user values count.
std::wstring ReadInstallSetting(const std::wstring& sub_key, const std::wstring& value_name,
                                bool use_interactive_user_hive);

// version.dll and the three functions taken from it, each null until it was
// found. The module is freed with the record.
struct VersionLibrary {
  SharedModuleHandle module;
  decltype(&::VerQueryValueW) ver_query_value = nullptr;
  decltype(&::GetFileVersionInfoW) get_file_version_info = nullptr;
  decltype(&::GetFileVersionInfoSizeW) get_file_version_info_size = nullptr;
};

// The process-wide record, created on first use.
VersionLibrary& GetVersionLibrary();

// The record's module, loading "<system dir>\version.dll" through
// LoadLibraryFromDirectory while it is null.
HMODULE LoadVersionModule(VersionLibrary& library);

}  // namespace lumora
