// Dumps written without the module, by a dbghelp.dll alone. (Where the
// module writes them, and what a file's header says, are
// host_play/dump_files.h and host_play/minidump_header.h.)
#pragma once

#include <windows.h>

#include <dbghelp.h>

#include <string>
#include <vector>

#include "common/wer.h"

namespace lumora::test {

// The system's dbghelp.dll for this 32-bit process: SysWOW64's under WOW64.
std::wstring SystemDbgHelpPath();

using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

// A dump of the crash in `information` into `path` by `dbghelp` alone
// (LoadLibraryW, MiniDumpWriteDump, FreeLibrary): what the module's pass
// does at its core, and nothing else. False when any step failed.
bool BareDump(const std::wstring& dbghelp, const std::wstring& path,
              const WER_RUNTIME_EXCEPTION_INFORMATION& information, MINIDUMP_TYPE type);

}  // namespace lumora::test
