// One process's entry in a tool-help snapshot of the whole system.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <string>

namespace lumora {

// Takes a fresh snapshot of all processes and copies the entry whose
// th32ProcessID is `process_id` into `entry`. False when no snapshot can be
// taken or the id is not in it; `entry` is then not touched. The snapshot is
// closed before this returns, on every path.
bool FindProcessEntry(DWORD process_id, PROCESSENTRY32W& entry) noexcept;

// True with `name` set to the snapshot's szExeFile for `process_id` (the
// bare file name, up to its terminator); false (name untouched) when no
// snapshot can be taken or the id is not in it.
bool GetProcessImageName(DWORD process_id, std::wstring& name);

}  // namespace lumora
