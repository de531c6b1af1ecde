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

// The type of the first attempt: full memory when the policy says so, else
// the base type, with the referenced memory when the draw asked for it.
DWORD FirstDumpType(bool full, bool referenced_memory) noexcept;

// The smaller type of the one retry after a failed first attempt.
DWORD RetryDumpType(bool full) noexcept;

// What a type the writer uses holds, in words ("full memory", ...), for the
// kDumpType* values; "not a type the writer uses" for any other. Never null.
const wchar_t* DumpTypeName(DWORD type) noexcept;

// Writes a minidump of the crashed process into the temporary directory,
// into the file CreateDumpFile gives (see dump/dump_file.h: a file this
// instance created, never one of someone else's), with the
// dbghelp.dll that ChooseDbgHelp names (dump/dbghelp_choice.h). A
// failed first write is retried once, with a smaller type, in the same open
// file emptied first. Returns the result of the last MiniDumpWriteDump call,
// or FALSE when none was made. A file once created stays on disk; dbghelp.dll
// is freed and the file closed before it returns, on every path.
BOOL WriteCrashMinidump(const WER_RUNTIME_EXCEPTION_INFORMATION& info) noexcept;

}  // namespace lumora
