// The module's whole export surface: the three callbacks that Windows Error
// Reporting looks up by name, and the entry point. Each forwards to the
// library, which keeps exceptions from crossing this boundary.
#include <windows.h>

#include "common/wer.h"

#include "callbacks/entry_points.h"
#include "exports/runtime_support.h"
#include "install/interactive_user.h"

extern "C" {

// The loader's own signature, `reserved` typed as it declares it.
// cppcheck-suppress constParameter
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) lumora::runtime::ReserveThreadSlot();
  lumora::OnDllMain();
  if (reason == DLL_THREAD_DETACH) {
    lumora::runtime::ReleaseThreadExceptionState();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Unloaded while the process goes on (a process that is ending frees
    // everything at once): a host that loads the module for each crash
    // must not collect one hive key per load.
    lumora::CloseInteractiveUserRegistryRoot();
    lumora::runtime::ReleaseRuntimeMemory();
  }
  return TRUE;
}

HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID pContext,
                                                  const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation,
                                                  BOOL* pbOwnershipClaimed, PWSTR pwszEventName,
                                                  PDWORD pchSize, PDWORD pdwSignatureCount) {
  return lumora::OnOwnershipCallback(pContext, pExceptionInformation, pbOwnershipClaimed, pwszEventName,
                                     pchSize, pdwSignatureCount);
}

HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(
    PVOID pContext, const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation, DWORD dwIndex,
    PWSTR pwszName, PDWORD pchName, PWSTR pwszValue, PDWORD pchValue) {
  return lumora::OnSignatureCallback(pContext, pExceptionInformation, dwIndex, pwszName, pchName, pwszValue,
                                     pchValue);
}

HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    PVOID pContext, const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation, BOOL* pbIsCustomDebugger,
    PWSTR pwszDebuggerLaunch, PDWORD pchDebuggerLaunch, BOOL* pbIsDebuggerAutolaunch) {
  return lumora::OnDebuggerLaunchCallback(pContext, pExceptionInformation, pbIsCustomDebugger,
                                          pwszDebuggerLaunch, pchDebuggerLaunch, pbIsDebuggerAutolaunch);
}

}  // extern "C"
