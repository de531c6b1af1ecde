// The shared crash-state block: a named mapping that a suite process creates
// for its own id; a non-zero byte 0 asks this module to stand aside.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// Walks from the host's parent up through suite processes (at most five);
// true when the first block found has a non-zero flag. A block whose byte 0
// cannot be read (not committed, not readable) counts as a clear flag.
bool IsCrashHandledInProcess();

}  // namespace lumora
