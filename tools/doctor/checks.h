// The doctor's checks. Each reads the machine as the module and WER would
// find it and answers lines of findings; none of them changes anything.
// Registry reads go through the process's predefined HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER, so a redirection of those (the doctor's
// --registry-from) is honoured by every check and by the library's own
// functions alike.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/finding.h"

namespace lumora::doctor {

// The module file: exists, PE32 (i386) DLL, exports exactly the three
// callbacks by name, carries a version resource.
Findings CheckModuleFile(const std::wstring& dll_path);

// RuntimeExceptionHelperModules under HKLM (both views) and HKCU for
// `dll_path`: present, REG_DWORD, the per-user list honoured by this build;
// other names there that point at missing files or other copies.
Findings CheckRegistration(const std::wstring& dll_path);

// WER's own switches: Disabled (HKLM, HKCU, policies), the suite's images
// under ExcludedApplications, the WerSvc service.
Findings CheckWerItself();

// The installation directory and its source, the reporter, dbghelp.dll.
// `dll_path` is only compared with this program's folder: the reporter is
// looked for beside the code that runs, as the module does.
Findings CheckInstallation(const std::wstring& dll_path);

// Dump type from the policy, temporary directory and its free space (against
// the process `pid` when it is not 0).
Findings CheckDumpPolicy(DWORD pid);

// The Windows build number from RtlGetVersion; 0 when it cannot be had.
DWORD WindowsBuildNumber();

// The first build whose WER reads the per-user list (Windows 10 2004).
constexpr DWORD kFirstBuildWithPerUserModules = 19041;

}  // namespace lumora::doctor
