// The doctor's checks. Each reads the machine as the module and WER would
// find it and answers lines of findings; none of them changes anything.
// Registry reads go through the process's predefined HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER, so a redirection of those (--registry-from) is honoured
// by every check and by the library's own functions alike.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/finding.h"

// The Windows SDK declares RtlGetVersion only in the driver kit's wdm.h; this
// is that declaration, once, for the doctor's call and for the tests that
// intercept it.
extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW information);

namespace lumora::doctor {

// What the checks need to know of the run.
struct Context {
  // --registry-from: the registry is a customer's exported settings. Paths
  // in them are reported as text and never opened, loaded or looked up (a
  // network share among them would be contacted with this user's
  // credentials), and the library's own searches, which open what they
  // read, are not asked.
  bool imported = false;
  // A 64-bit Windows (the doctor runs under WOW64): HKLM\Software has a
  // 32-bit and a 64-bit view, both read. On a 32-bit Windows there is one
  // registry, and each entry is listed once. Imported settings are one
  // registry too.
  bool two_views = false;
  // The module to check is a path from the imported settings: not opened.
  bool module_is_text = false;
};

// The context of this process: WOW64 or not, settings imported or not.
Context ContextFor(bool imported);

// Which lumorawer.dll to check: `named` (--dll) when given; else the one WER
// would load, from the registered values (the one under the installation
// first), then the installation directory, then beside this program. The
// line says where it came from and when the DLL checked is not the one under
// the installation.
Findings ChooseModule(Context& context, const std::wstring& named, std::wstring& dll_path);

// The module file: exists, PE32 (i386) DLL whose sections are all in the
// file, exports exactly the three callbacks by name, carries a version
// resource.
Findings CheckModuleFile(const Context& context, const std::wstring& dll_path);

// RuntimeExceptionHelperModules under HKLM (each view) and HKCU for
// `dll_path`: present, REG_DWORD, the per-user list honoured by this build;
// other names there that point at missing files or other copies.
Findings CheckRegistration(const Context& context, const std::wstring& dll_path);

// WER's own switches: Disabled (HKLM in each view, HKCU, policies), the
// suite's images under ExcludedApplications, the WerSvc service.
Findings CheckWerItself(const Context& context);

// The installation directory and its source, who may write it, the reporter
// for `dll_path`, the dbghelp.dll the module would use.
Findings CheckInstallation(const Context& context, const std::wstring& dll_path);

// Dump type from the policy (with the photo viewer's override beside
// `dll_path`), temporary directory and its free space (against the process
// `pid` when it is not 0).
Findings CheckDumpPolicy(const Context& context, const std::wstring& dll_path, DWORD pid);

// The Windows build number from RtlGetVersion; 0 when it cannot be had.
DWORD WindowsBuildNumber();

// The first build whose WER reads the per-user list (Windows 10 2004).
constexpr DWORD kFirstBuildWithPerUserModules = 19041;

}  // namespace lumora::doctor
