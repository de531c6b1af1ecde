#include <windows.h>

#include "callbacks/entry_points.h"

#include <new>

#include "callbacks/crash_ownership.h"
#include "callbacks/debugger_launch.h"
#include "callbacks/callbacks_internal.h"
#include "callbacks/trace_line.h"
#include "install/interactive_user.h"

namespace lumora {

HRESULT HResultFromCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

void OnDllMain(DWORD reason, const void* reserved) noexcept {
  WriteTraceLine(L"DllMain", L"dllmain");
  // A process that is ending frees everything at once.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) CloseInteractiveUserRegistryRoot();
}

HRESULT OnOwnershipCallback(PVOID /*context*/, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                            BOOL* ownership_claimed, PWSTR /*event_name*/, PDWORD /*event_name_size*/,
                            PDWORD /*signature_count*/) noexcept {
  WriteTraceLine(L"OutOfProcessExceptionEventCallback", L"EventCallback");
  // WER gets no event name and no signature count from us: those three
  // outputs stay exactly as the host passed them.
  try {
    // A failed GetProcessId gives 0, which is then asked about like any id.
    const DWORD process_id = ::GetProcessId(information->hProcess);
    *ownership_claimed = IsSuiteCrash(process_id);
  } catch (...) {
    // Not claiming leaves the crash to WER's own handling, the weaker path.
    *ownership_claimed = FALSE;
    return HResultFromCurrentException();
  }
  return S_OK;
}

HRESULT OnSignatureCallback(PVOID /*context*/, const WER_RUNTIME_EXCEPTION_INFORMATION* /*information*/,
                            DWORD /*index*/, PWSTR /*name*/, PDWORD /*name_size*/, PWSTR /*value*/,
                            PDWORD /*value_size*/) noexcept {
  WriteTraceLine(L"OutOfProcessExceptionEventSignatureCallback", L"signatureCallback");
  return S_OK;
}

HRESULT OnDebuggerLaunchCallback(PVOID /*context*/, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                 BOOL* is_custom_debugger, PWSTR debugger_launch, PDWORD debugger_launch_size,
                                 BOOL* is_debugger_autolaunch) noexcept {
  WriteTraceLine(L"OutOfProcessExceptionEventDebuggerLaunchCallback", L"debuggerlaunch");
  try {
    return RunDebuggerLaunchSequence(*information, is_custom_debugger, debugger_launch, debugger_launch_size,
                                     is_debugger_autolaunch);
  } catch (...) {
    // The sequence copies into WER's buffer only as its last step, after
    // everything that can throw, so buffer and size are still as passed.
    return HResultFromCurrentException();
  }
}

}  // namespace lumora
