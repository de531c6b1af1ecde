// One process's entry in a tool-help snapshot of the whole system.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

namespace lumora {

// Takes a fresh snapshot of all processes and copies the entry whose
// th32ProcessID is `processId` into `entry`. False when no snapshot can be
// taken or the id is not in it; `entry` is then not touched. The snapshot is
// closed before this returns, on every path.
bool FindProcessEntry(DWORD processId, PROCESSENTRY32W& entry) noexcept;

}  // namespace lumora
