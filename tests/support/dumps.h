// Dump files for tests: where the module writes them, and dumps written
// without it, by a dbghelp.dll alone.
#pragma once

#include <windows.h>

#include <dbghelp.h>

#include <string>
#include <vector>

#include "common/wer.h"
#include "host_play/wer_host_play.h"

namespace lumora::test {

// The temporary directory as GetTempPathW gives it (with its backslash);
// empty when it does not fit MAX_PATH.
using host_play::TempDirectory;

// The names of the dump files (*.dmp) in the temporary directory, sorted.
std::vector<std::wstring> DumpFilesInTemp();
// Deletes every dump file in the temporary directory.
void RemoveDumpFilesInTemp();
// True when `path` starts with the minidump signature.
bool IsMinidumpFile(const std::wstring& path);

// The system's dbghelp.dll for this 32-bit process: SysWOW64's under WOW64.
std::wstring SystemDbgHelpPath();

using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

// A dump of the crash in `information` into `path` by `dbghelp` alone
// (LoadLibraryW, MiniDumpWriteDump, FreeLibrary): what the module's pass
// does at its core, and nothing else. False when any step failed.
bool BareDump(const std::wstring& dbghelp, const std::wstring& path,
              const WER_RUNTIME_EXCEPTION_INFORMATION& information, MINIDUMP_TYPE type);

}  // namespace lumora::test
