// Bodies of the exported callbacks and of DllMain. The export shell forwards
// here. Nothing thrown inside reaches the caller: a callback that meets an
// exception leaves its outputs at their safe defaults (not claimed; buffer
// and size untouched) and answers E_OUTOFMEMORY for an allocation failure,
// E_UNEXPECTED for anything else.
#pragma once

#include <windows.h>

#include "common/wer.h"

namespace lumora {

// DllMain's part in the library: writes the trace line before anything else,
// and when the module is unloaded while the process goes on
// (DLL_PROCESS_DETACH with a null `reserved`) closes the interactive user's
// registry key, so that a host that loads the module for each crash does not
// collect one per load. The export shell's own runtime support comes after.
void OnDllMain(DWORD reason, const void* reserved) noexcept;

HRESULT OnOwnershipCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                            BOOL* ownership_claimed, PWSTR event_name, PDWORD event_name_size,
                            PDWORD signature_count) noexcept;

HRESULT OnSignatureCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information, DWORD index,
                            PWSTR name, PDWORD name_size, PWSTR value, PDWORD value_size) noexcept;

HRESULT OnDebuggerLaunchCallback(PVOID context, const WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                 BOOL* is_custom_debugger, PWSTR debugger_launch, PDWORD debugger_launch_size,
                                 BOOL* is_debugger_autolaunch) noexcept;

}  // namespace lumora
