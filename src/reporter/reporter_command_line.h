// The command line handed to WER as the custom debugger. Both forms keep the
// two "%ld" placeholders (crashed process id, event handle) for WER, which
// fills them printf-style; every "%" of a path is therefore written "%%".
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace lumora {

// The tokens of `commandLine` up to its first zero character, cut at each
// space (U+0020) and only there: quotes are not honoured, two spaces in a
// row give an empty token between them, a space at the end gives no token
// after it.
std::vector<std::wstring> SplitAtSpaces(const std::wstring& commandLine);

// The main application's module code from its command line: the first
// token after the program's that, without its first character, is "tavi",
// "gelm", "drell" or "pdf" (A-Z compared without case), spelled as written;
// "zentharion" for fewer than two tokens; else `baseName`.
std::wstring ModuleCodeFromCommandLine(const std::wstring& commandLine, const std::wstring& baseName);

// The image name up to its first dot (empty when it starts with one);
// nothing for a name without a dot.
std::optional<std::wstring> ImageBaseName(const std::wstring& imageName);

// The module code for a crashed process with `baseName` (image name up to
// its first dot); nothing when the main application's command line cannot
// be read.
std::optional<std::wstring> SelectModuleCode(DWORD processId, const std::wstring& baseName);

// The installer's own executable, in double quotes, started again with
// -crashdmp; `threadId` and `exceptionAddress` written as signed numbers.
// The path is the image path the kernel recorded for the process, never
// what the process's own memory says. The quotes hold an empty path when
// that path cannot be read or contains a double quote.
// Empty when the process cannot be opened.
std::wstring BuildInstallerCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                       const std::wstring& dumpFileName);

// The reporter form for a suite process, or the installer form when
// InstallerCrashFlag is set; empty when no line can be built.
std::wstring BuildReporterCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                      const EXCEPTION_POINTERS* exceptionPointers, const std::wstring& dumpFileName);

}  // namespace lumora
