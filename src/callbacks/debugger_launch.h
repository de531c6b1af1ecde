#pragma once

#include <windows.h>

#include "common/wer.h"

namespace lumora {

// Points into the WER host's copy of the last crash record that got past the
// shared-state check. Its own address goes onto the reporter's command line,
// so it lives in static storage and is never cleared.
extern EXCEPTION_POINTERS CrashExceptionPointers;

// Everything the debugger-launch callback does after its trace line.
HRESULT RunDebuggerLaunchSequence(const WER_RUNTIME_EXCEPTION_INFORMATION& information, BOOL* is_custom_debugger,
                                  PWSTR debugger_launch, PDWORD debugger_launch_size, BOOL* is_debugger_autolaunch);

}  // namespace lumora
