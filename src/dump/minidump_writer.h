#pragma once

#include <windows.h>

#include "common/wer.h"

namespace lumora {

// MINIDUMP_TYPE values the writer uses.
constexpr DWORD kDumpTypeBase = 0x1920;
constexpr DWORD kDumpTypeBaseWithReferencedMemory = 0x1960;
constexpr DWORD kDumpTypeFull = 0x1926;
constexpr DWORD kDumpTypeRetryFull = 0x2;
constexpr DWORD kDumpTypeRetryNormal = 0x0;

// Writes a minidump of the crashed process into the temporary directory
// under GetDumpFileName(), with the suite's dbghelp.dll when the installation
// has one and the system's otherwise. Returns the result of the last
// MiniDumpWriteDump call, or FALSE when none was made. A file once created
// stays on disk.
BOOL WriteCrashMinidump(const WER_RUNTIME_EXCEPTION_INFORMATION& info);

}  // namespace lumora
