// Where the suite is installed: the folder that holds its core library.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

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

// FindInstallationDirectory's answer and which candidate gave it.
InstallationDirectoryFinding ExplainInstallationDirectory(bool use_interactive_user_hive);

// FindInstallationDirectory's search for a process whose running executable
// is `executable_path` (a diagnostic asks on behalf of WER's host), telling
// which candidate won. Same rules, same reads, nothing kept.
InstallationDirectoryFinding FindInstallationDirectoryFor(const std::wstring& executable_path,
                                                          bool use_interactive_user_hive);

// "InstallRoot in HKLM" and the like; never null.
const wchar_t* InstallationSourceName(InstallationSource source);

}  // namespace lumora
