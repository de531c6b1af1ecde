// What the reporter subsystem shows its tests. Not for callers outside
// src/reporter: they use the public headers beside it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace lumora {

// The tokens of `command_line` up to its first zero character, cut at each
// space (U+0020) and only there: quotes are not honoured, two spaces in a
// row give an empty token between them, a space at the end gives no token
// after it.
std::vector<std::wstring> SplitAtSpaces(const std::wstring& command_line);

// The main application's module code from its command line: the first
// token after the program's that, without its first character, is "tavi",
// "gelm", "drell" or "pdf" (A-Z compared without case), spelled as written;
// "zentharion" for fewer than two tokens; else `base_name`.
std::wstring ModuleCodeFromCommandLine(const std::wstring& command_line, const std::wstring& base_name);

// The image name up to its first dot (empty when it starts with one);
// nothing for a name without a dot.
std::optional<std::wstring> ImageBaseName(const std::wstring& image_name);

// The module code for a crashed process with `base_name` (image name up to
// its first dot); nothing when the main application's command line cannot
// be read.
std::optional<std::wstring> SelectModuleCode(DWORD process_id, const std::wstring& base_name);

// The installer's own executable, in double quotes, started again with
// -crashdmp; `thread_id` and `exception_address` written as signed numbers.
// The path is the image path the kernel recorded for the process, never
// what the process's own memory says. The quotes hold an empty path when
// that path cannot be read or contains a double quote.
// Empty when the process cannot be opened, and when the line would be longer
// than 647 characters (never a line cut short inside an argument).
std::wstring BuildInstallerCommandLine(DWORD process_id, DWORD thread_id, DWORD exception_address,
                                       const std::wstring& dump_file_name);

}  // namespace lumora
