// The DLL's shell: the three callbacks that Windows Error Reporting looks up
// by name (exported under their plain names by lumorawer.def) and the entry
// point. The callbacks only forward: the library's entry points are noexcept
// and turn whatever is thrown into an HRESULT before it could reach WER's
// host. The entry point tells the library first, then runs the runtime
// support that only the DLL carries (runtime_support.h): the thread slot
// taken at load, each ending thread's exception record given back, and the
// runtime's memory freed when the DLL is unloaded from a process that goes on.
#include <windows.h>

#include "common/wer.h"

#include "callbacks/entry_points.h"
#include "exports/runtime_support.h"

extern "C" {

// The loader's own signature, `reserved` typed as it declares it.
// cppcheck-suppress constParameter
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // The library first, so that its trace line is the first thing the module
  // does; then the runtime support that only the DLL carries.
  lumora::OnDllMain(reason, reserved);
  if (reason == DLL_PROCESS_ATTACH) {
    lumora::runtime::ReserveThreadSlot();
  } else if (reason == DLL_THREAD_DETACH) {
    lumora::runtime::ReleaseThreadExceptionState();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Unloaded while the process goes on (a process that is ending frees
    // everything at once).
    lumora::runtime::ReleaseRuntimeMemory();
  }
  return TRUE;
}

HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID context, const PWER_RUNTIME_EXCEPTION_INFORMATION information,
                                                  BOOL* ownership_claimed, PWSTR event_name, PDWORD event_name_size,
                                                  PDWORD signature_count) {
  return lumora::OnOwnershipCallback(context, information, ownership_claimed, event_name, event_name_size,
                                     signature_count);
}

HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID context,
                                                           const PWER_RUNTIME_EXCEPTION_INFORMATION information,
                                                           DWORD index, PWSTR name, PDWORD name_size, PWSTR value,
                                                           PDWORD value_size) {
  return lumora::OnSignatureCallback(context, information, index, name, name_size, value, value_size);
}

HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID context,
                                                                const PWER_RUNTIME_EXCEPTION_INFORMATION information,
                                                                BOOL* is_custom_debugger, PWSTR debugger_launch,
                                                                PDWORD debugger_launch_size,
                                                                BOOL* is_debugger_autolaunch) {
  return lumora::OnDebuggerLaunchCallback(context, information, is_custom_debugger, debugger_launch,
                                          debugger_launch_size, is_debugger_autolaunch);
}

}  // extern "C"
