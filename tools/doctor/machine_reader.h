// The facts of this machine: its registry as the module and WER read it,
// the files they would load, and the module's own decisions, asked through
// the module's library functions. Registry reads go through the process's
// predefined HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, so a redirection of
// those (--registry-from) is honoured by every reader and by the library's
// own functions alike.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/facts.h"

// The Windows SDK declares RtlGetVersion only in the driver kit's wdm.h; this
// is that declaration, once, for the doctor's call and for the tests that
// intercept it.
extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW information);

namespace lumora::doctor {

// What the readers need to know of the run.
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
  // The module to check is the installation's own lumorawer.dll.
  bool module_is_installation = false;
};

// The context of this process: WOW64 or not, settings imported or not.
Context ContextFor(bool imported);

// The Windows build number from RtlGetVersion; 0 when it cannot be had.
DWORD WindowsBuildNumber();

// `named` is --dll's full path, or empty.
ModuleChoiceFacts ReadModuleChoiceFacts(const Context& context, const std::wstring& named);
ModuleFileFacts ReadModuleFileFacts(const Context& context, const std::wstring& dll_path);
RegistrationFacts ReadRegistrationFacts(const Context& context, const std::wstring& dll_path);
WerFacts ReadWerFacts(const Context& context);
InstallationFacts ReadInstallationFacts(const Context& context, const std::wstring& dll_path);
// `pid` 0: no process to compare the free space with.
DumpFacts ReadDumpFacts(const Context& context, const std::wstring& dll_path, DWORD pid);

// Whether a file or folder is at `path`, for the readers of this machine.
bool Exists(const std::wstring& path);

}  // namespace lumora::doctor
