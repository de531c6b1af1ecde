// Where the suite is installed: the folder that holds its core library.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

// One read of InstallRoot or LocationRoot the search made. A value that
// is set but gives no usable folder (not text, too long, empty, naming
// nothing that exists) is passed over for the next candidate; the reads
// tell which, for a diagnostic that must not guess.
struct InstallationSettingRead {
  InstallationSource source = InstallationSource::kNone;  // the setting, and the hive read
  bool key_opened = false;
  LONG status = ERROR_FILE_NOT_FOUND;  // the value's query, once the key opened
  DWORD type = REG_NONE;               // the value's type, where the query succeeded
  std::wstring text;                   // what the search took: the text up to its first NUL, or empty
};

struct InstallationDirectoryFinding {
  std::wstring directory;  // as FindInstallationDirectory answers it
  InstallationSource source = InstallationSource::kNone;
  std::vector<InstallationSettingRead> reads;  // in the order made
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
