#include <windows.h>

#include "install/installation_root.h"

#include <shlwapi.h>

#include <utility>
#include <vector>

#include "common/own_module.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "install/file_version.h"
#include "install/install_internal.h"
#include "install/interactive_user.h"
#include "install/per_user_trust.h"

namespace lumora {

namespace {

constexpr const wchar_t* kLauncherName = L"vezodarovu.exe";

constexpr DWORD kPathCapacity = MAX_PATH;

bool Exists(const std::wstring& path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

// The two sources a setting is read from, and where the reads are noted
// (null: nowhere).
struct SettingReads {
  InstallationSource user = InstallationSource::kNone;
  InstallationSource machine = InstallationSource::kNone;
  std::vector<InstallationSettingRead>* reads = nullptr;
};

std::wstring ReadInstallSettingFrom(const std::wstring& sub_key, const std::wstring& value_name,
                                    bool use_interactive_user_hive, bool* from_user, const SettingReads& noted = {});
std::wstring ReadMachineInstallSetting(const std::wstring& sub_key, const std::wstring& value_name,
                                       const SettingReads& noted);
InstallationDirectoryFinding Find(const std::wstring* executable_path, bool use_interactive_user_hive);

// The folder part of `path`; the whole path when it holds no backslash.
std::wstring DirectoryOf(const std::wstring& path) {
  const PathParts parts = SplitAtLastBackslash(path);
  return parts.has_backslash ? parts.directory : path;
}

}  // namespace

std::wstring GetExecutableDirectory() { return DirectoryOf(GetRunningProgramPath()); }

HRESULT QueryRegistryString(HKEY root, const std::wstring& sub_key, const std::wstring& value_name, wchar_t* buffer,
                            DWORD capacity, InstallationSettingRead* read) {
  // The suite is a 32-bit program and records itself in the 32-bit view; the
  // 64-bit view is only a fallback for a key that is not there at all.
  ScopedRegKey key = OpenKeyInEitherView(root, sub_key.c_str(), KEY_READ | KEY_WOW64_32KEY, KEY_READ | KEY_WOW64_64KEY);
  if (!key) return E_FAIL;

  DWORD type = REG_NONE;
  DWORD size = capacity * static_cast<DWORD>(sizeof(wchar_t));
  const LONG status =
      ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  key.reset();
  if (read != nullptr) {
    read->key_opened = true;
    read->status = status;
    read->type = status == ERROR_SUCCESS ? type : REG_NONE;
  }

  // Data too large for the buffer fails the query, so it counts as missing.
  if (status != ERROR_SUCCESS) return E_FAIL;
  return (type == REG_SZ || type == REG_EXPAND_SZ) ? S_OK : E_FAIL;
}

std::wstring ReadInstallSetting(const std::wstring& sub_key, const std::wstring& value_name,
                                bool use_interactive_user_hive) {
  return ReadInstallSettingFrom(sub_key, value_name, use_interactive_user_hive, nullptr);
}

std::wstring FindInstallationDirectory(bool use_interactive_user_hive) {
  return Find(nullptr, use_interactive_user_hive).directory;
}

InstallationDirectoryFinding ExplainInstallationDirectory(bool use_interactive_user_hive) {
  return Find(nullptr, use_interactive_user_hive);
}

InstallationDirectoryFinding FindInstallationDirectoryFor(const std::wstring& executable_path,
                                                          bool use_interactive_user_hive) {
  return Find(&executable_path, use_interactive_user_hive);
}

const wchar_t* InstallationSourceName(InstallationSource source) {
  switch (source) {
    case InstallationSource::kBesideExecutable:
      return L"vexa.dll beside the running executable";
    case InstallationSource::kInstallRootUser:
      return L"InstallRoot in the interactive user's hive";
    case InstallationSource::kInstallRootMachine:
      return L"InstallRoot in HKLM";
    case InstallationSource::kLocationRootUser:
      return L"LocationRoot in the interactive user's hive";
    case InstallationSource::kLocationRootMachine:
      return L"LocationRoot in HKLM";
    case InstallationSource::kLauncherVersionFolder:
      return L"the launcher's version folder";
    default:
      return L"no source";
  }
}

namespace {

// One read of a setting from one hive into `buffer`: its text, or empty;
// noted when the caller keeps the reads.
std::wstring ReadSettingText(HKEY root, const std::wstring& sub_key, const std::wstring& value_name, wchar_t* buffer,
                             InstallationSource source, std::vector<InstallationSettingRead>* reads) {
  InstallationSettingRead read;
  read.source = source;
  std::wstring text;
  if (QueryRegistryString(root, sub_key, value_name, buffer, kPathCapacity, &read) == S_OK)
    text = TextUpToNul(buffer, kPathCapacity);
  if (reads != nullptr) {
    read.text = text;
    reads->push_back(std::move(read));
  }
  return text;
}

std::wstring ReadMachineInstallSetting(const std::wstring& sub_key, const std::wstring& value_name,
                                       const SettingReads& noted) {
  wchar_t buffer[kPathCapacity] = {};
  return ReadSettingText(HKEY_LOCAL_MACHINE, sub_key, value_name, buffer, noted.machine, noted.reads);
}

std::wstring ReadInstallSettingFrom(const std::wstring& sub_key, const std::wstring& value_name,
                                    bool use_interactive_user_hive, bool* from_user, const SettingReads& noted) {
  if (from_user) *from_user = false;
  // One zeroed buffer for both hives: text stored without its terminator
  // still ends within the buffer.
  wchar_t buffer[kPathCapacity] = {};

  // A null interactive key makes the first open fail, and the machine hive is
  // read next; the host's own user is not a stand-in for the one at the screen.
  const HKEY user_root = use_interactive_user_hive ? GetInteractiveUserRegistryRoot() : HKEY_CURRENT_USER;
  std::wstring text = ReadSettingText(user_root, sub_key, value_name, buffer, noted.user, noted.reads);
  if (!text.empty()) {
    if (from_user) *from_user = true;
    return text;
  }
  return ReadSettingText(HKEY_LOCAL_MACHINE, sub_key, value_name, buffer, noted.machine, noted.reads);
}

// With a null `executable_path` the running executable is asked for at each
// step that needs it, as the module does in the host.
InstallationDirectoryFinding Find(const std::wstring* executable_path, bool use_interactive_user_hive) {
  InstallationDirectoryFinding found;

  // The suite's own executables run from the program folder itself.
  const std::wstring executable_directory = executable_path ? DirectoryOf(*executable_path) : GetExecutableDirectory();
  if (!executable_directory.empty() && Exists(executable_directory + L"\\vexa.dll")) {
    found.directory = executable_directory;
    found.source = InstallationSource::kBesideExecutable;
    return found;
  }

  // The folder found here is where dbghelp.dll is loaded from: a per-user
  // value may only name it where such values may choose code at all.
  const bool per_user_counts = MayPerUserSettingsChooseCode();
  auto read_setting = [&](const wchar_t* sub_key, const wchar_t* value_name, const SettingReads& noted,
                          bool* from_user) {
    if (per_user_counts)
      return ReadInstallSettingFrom(sub_key, value_name, use_interactive_user_hive, from_user, noted);
    *from_user = false;
    return ReadMachineInstallSetting(sub_key, value_name, noted);
  };
  bool from_user = false;
  std::wstring install_root = read_setting(
      kSuiteKey, kInstallRootValue,
      {InstallationSource::kInstallRootUser, InstallationSource::kInstallRootMachine, &found.reads}, &from_user);
  InstallationSource source =
      from_user ? InstallationSource::kInstallRootUser : InstallationSource::kInstallRootMachine;
  if (install_root.empty() || !Exists(install_root)) {
    install_root = read_setting(
        kUninstallKey, kLocationRootValue,
        {InstallationSource::kLocationRootUser, InstallationSource::kLocationRootMachine, &found.reads}, &from_user);
    source = from_user ? InstallationSource::kLocationRootUser : InstallationSource::kLocationRootMachine;
  }
  // The root is kept as recorded, a trailing backslash included: the folder
  // below it is found the same way either way.
  if (!install_root.empty() && Exists(install_root)) {
    found.directory = install_root + L"\\lumora6";
    found.source = source;
    return found;
  }

  // The launcher keeps each installed version in a folder named after it.
  const std::wstring launcher_path = executable_path ? *executable_path : GetRunningProgramPath();
  if (launcher_path.empty()) return found;
  const PathParts launcher = SplitAtLastBackslash(launcher_path);
  if (launcher.file_name != kLauncherName) return found;

  const std::wstring candidate = launcher.directory + L"\\" + GetFileVersionString(launcher_path) + L"\\lumora6";
  if (Exists(candidate)) {
    found.directory = candidate;
    found.source = InstallationSource::kLauncherVersionFolder;
  }
  return found;
}

}  // namespace

}  // namespace lumora
