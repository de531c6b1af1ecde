// Bodies of the exported callbacks and of DllMain. The export shell forwards
// here. Nothing thrown inside reaches the caller: a callback that meets an
// exception leaves its outputs at their safe defaults (not claimed; buffer
// and size untouched) and answers E_OUTOFMEMORY for an allocation failure,
// E_UNEXPECTED for anything else.
#pragma once

#include <windows.h>

#include "common/wer.h"

namespace lumora {

// The HRESULT for the exception being handled: E_OUTOFMEMORY for
// std::bad_alloc (and what derives from it), E_UNEXPECTED for anything else.
// Call only from inside a catch block. For tests; the module itself calls
// the callbacks below.
HRESULT HResultFromCurrentException() noexcept;

void OnDllMain() noexcept;

HRESULT OnOwnershipCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                            BOOL* ownership_claimed, PWSTR event_name, PDWORD event_name_size,
                            PDWORD signature_count) noexcept;

HRESULT OnSignatureCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information, DWORD index,
                            PWSTR name, PDWORD name_size, PWSTR value, PDWORD value_size) noexcept;

HRESULT OnDebuggerLaunchCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                 BOOL* is_custom_debugger, PWSTR debugger_launch, PDWORD debugger_launch_size,
                                 BOOL* is_debugger_autolaunch) noexcept;

}  // namespace lumora
