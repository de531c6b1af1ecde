// Command lines between the rig's programs: one writer, and
// CommandLineToArgvW as the one reader, so that what a test writes is what
// the program it starts reads back, quotes and backslashes included.
#pragma once

#include <string>
#include <vector>

namespace lumora::host_play {

// One argument quoted so that CommandLineToArgvW reads it back unchanged:
// as it is when it needs no quotes, else in double quotes with the
// backslashes before a quote (and before the closing one) doubled.
std::wstring QuoteArgument(const std::wstring& argument);

// The arguments quoted and joined by single spaces.
std::wstring JoinArguments(const std::vector<std::wstring>& arguments);

// `line` split by CommandLineToArgvW; empty for an empty line or when the
// call fails. The first word is read as a program path, as for any line.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

// This program's command line split the same way; the first word is the
// program itself.
std::vector<std::wstring> ThisCommandLine();

// The text after `prefix` in the first of `words` (the program itself left
// out) that starts with it; false, `value` untouched, when none does.
bool FindOption(const std::vector<std::wstring>& words, const std::wstring& prefix, std::wstring& value);

}  // namespace lumora::host_play
