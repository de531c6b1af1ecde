// Where the suite's crash reporter is: beside the module, else below the
// installation root the registry names.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

enum class ReporterSource {
  kNone,                // no candidate: the module hands WER no reporter
  kBesideModule,        // dorederevoziva.exe in the module's own folder
  kInstallRootUser,     // <InstallRoot>\lumora6\dorederevoziva.exe, HKEY_CURRENT_USER
  kInstallRootMachine,  // the same from HKEY_LOCAL_MACHINE
};

// What one hive's "InstallRoot" gave.
enum class InstallRootReading {
  kNotRead,      // not asked (an earlier candidate won; per-user values do not count here)
  kNoKey,        // the suite's key does not open
  kMissing,      // no such value
  kNotAString,   // neither REG_SZ nor REG_EXPAND_SZ (`type`)
  kTooLong,      // 1024 characters or more
  kHoldsAQuote,  // a quote could end the quoted path on WER's line early
  kEmpty,        // an empty text
  kRead,         // `text` is the root
};

struct InstallRootFinding {
  InstallRootReading reading = InstallRootReading::kNotRead;
  DWORD type = REG_NONE;  // the value's registry type, when it has one
  std::wstring text;      // kRead: the root as recorded
};

struct ReporterLocation {
  std::wstring path;  // the reporter's full path; empty with kNone
  ReporterSource source = ReporterSource::kNone;
  std::wstring beside;              // the path looked for beside the module; empty for an empty directory
  bool per_user_counts = false;     // MayPerUserSettingsChooseCode(): the user's InstallRoot was asked
  InstallRootFinding user_root;     // HKEY_CURRENT_USER's InstallRoot
  InstallRootFinding machine_root;  // HKEY_LOCAL_MACHINE's InstallRoot
};

// The reporter for a module whose file lies in `module_directory` (without
// a trailing backslash): "<directory>\dorederevoziva.exe" if that file
// exists, else "<InstallRoot>\lumora6\dorederevoziva.exe" from
// HKEY_CURRENT_USER (only where MayPerUserSettingsChooseCode() allows), then
// HKEY_LOCAL_MACHINE, in the process's own registry view (the root is not
// tested for existence: a missing reporter makes WER's start fail, which is
// as far as the module can follow it); kNone when neither.
ReporterLocation FindCrashReporterFor(const std::wstring& module_directory);

// FindCrashReporterFor(the directory of this module's own file).path.
std::wstring FindCrashReporterPath();

// "dorederevoziva.exe beside the module" and the like; never null.
const wchar_t* ReporterSourceName(ReporterSource source);

// "the value is REG_DWORD, not a string" and the like; never null.
const wchar_t* InstallRootReadingText(InstallRootReading reading);

}  // namespace lumora
