// What the callbacks subsystem's files share and show their tests. Not for
// callers outside src/callbacks: the export shell uses entry_points.h.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The HRESULT for the exception being handled: E_OUTOFMEMORY for
// std::bad_alloc (and what derives from it), E_UNEXPECTED for anything else.
// Call only from inside a catch block.
HRESULT HResultFromCurrentException() noexcept;

// suite::kCrashStateBlockPrefix and the pid as signed decimal, as the suite's
// header names the block.
std::wstring CrashStateBlockName(DWORD process_id);

// Parent id from a fresh process snapshot; 0 when there is no snapshot or
// the process is not in it.
DWORD GetParentProcessId(DWORD process_id);

// "<pid>installer", the pid as unsigned decimal.
std::wstring InstallerMutexName(DWORD process_id);

}  // namespace lumora
