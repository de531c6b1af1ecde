// The shared crash-state block: a named mapping that a suite process creates
// for its own id; a non-zero byte 0 asks this module to stand aside.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// "QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}<pid>", the pid as signed decimal.
// For tests; the module itself calls IsCrashHandledInProcess.
std::wstring CrashStateBlockName(DWORD process_id);

// Parent id from a fresh process snapshot; 0 when there is no snapshot or
// the process is not in it. For tests; the module itself calls
// IsCrashHandledInProcess.
DWORD GetParentProcessId(DWORD process_id);

// Walks from the host's parent up through suite processes (at most five);
// true when the first block found has a non-zero flag. A block whose byte 0
// cannot be read (not committed, not readable) counts as a clear flag.
bool IsCrashHandledInProcess();

}  // namespace lumora
