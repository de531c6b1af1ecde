// The command line handed to WER as the custom debugger. Both forms keep the
// two "%ld" placeholders (crashed process id, event handle) for WER.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace lumora {

// The module code for a crashed process with `baseName` (image name up to
// its first dot); nothing when the main application's command line cannot
// be read.
std::optional<std::wstring> SelectModuleCode(DWORD processId, const std::wstring& baseName);

// The installer's own executable started again with -crashdmp; empty when
// the process cannot be opened.
std::wstring BuildInstallerCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                       const std::wstring& dumpFileName);

// The reporter form for a suite process, or the installer form when
// InstallerCrashFlag is set; empty when no line can be built.
std::wstring BuildReporterCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                      const EXCEPTION_POINTERS* exceptionPointers,
                                      const std::wstring& dumpFileName);

}  // namespace lumora
