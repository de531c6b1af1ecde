// Where the suite is installed: the folder that holds its core library.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// Directory of the running executable, without the trailing backslash;
// empty when GetModuleFileNameW fails. For tests; the module itself calls
// FindInstallationDirectory.
std::wstring GetExecutableDirectory();

// S_OK with `buffer` holding the REG_SZ / REG_EXPAND_SZ data of the value
// (32-bit view first, the 64-bit view only if the key does not open there);
// E_FAIL otherwise. For tests; the module itself calls
// FindInstallationDirectory.
HRESULT QueryRegistryString(HKEY root, const std::wstring& sub_key, const std::wstring& value_name, wchar_t* buffer,
                            DWORD capacity);

// The setting's text from the user's hive (the interactive user's when
// asked), else the machine's; empty when neither has it. For tests and the
// doctor; the module itself calls FindInstallationDirectory, which asks the
// user's hive only where per-user values count.
std::wstring ReadInstallSetting(const std::wstring& sub_key, const std::wstring& value_name,
                                bool use_interactive_user_hive);

// The installation directory without a trailing backslash, or empty. The
// per-user hive's values count only where MayPerUserSettingsChooseCode()
// allows; otherwise the machine's values, the running executable's folder
// and the launcher's version folder decide.
std::wstring FindInstallationDirectory(bool use_interactive_user_hive);

// Which candidate gave the installation directory.
enum class InstallationSource {
  kNone,
  kBesideExecutable,       // vexa.dll beside the running executable
  kInstallRootUser,        // InstallRoot, per-user hive
  kInstallRootMachine,     // InstallRoot, HKEY_LOCAL_MACHINE
  kLocationRootUser,       // LocationRoot, per-user hive
  kLocationRootMachine,    // LocationRoot, HKEY_LOCAL_MACHINE
  kLauncherVersionFolder,  // <version>\lumora6 beside vezodarovu.exe
};

struct InstallationDirectoryFinding {
  std::wstring directory;  // as FindInstallationDirectory answers it
  InstallationSource source = InstallationSource::kNone;
};

// FindInstallationDirectory's search for a process whose running executable
// is `executable_path` (a diagnostic asks on behalf of WER's host), telling
// which candidate won. Same rules, same reads, nothing kept. For the doctor
// and tests; the module itself calls FindInstallationDirectory.
InstallationDirectoryFinding FindInstallationDirectoryFor(const std::wstring& executable_path,
                                                          bool use_interactive_user_hive);

// "InstallRoot in HKLM" and the like; never null. For the doctor; the module
// itself never names its source.
const wchar_t* InstallationSourceName(InstallationSource source);

}  // namespace lumora
