// The words of this program's command line as tests pass them to helper
// programs: plain words, or paths in double quotes (no escapes). The first
// word is the program itself.
#pragma once

#include <string>
#include <vector>

namespace lumora::test {

std::vector<std::wstring> CommandLineWords();

// Reads the next word of `rest` by the same rules and moves `rest` past it;
// false (with `rest` at its end) when only blanks are left. What follows a
// word is left as it is, for a program that hands the rest of its line on.
bool NextWord(const wchar_t*& rest, std::wstring& word);

// The text after `prefix` in the first of `words` (the program itself left
// out) that starts with it; false, `value` untouched, when none does.
bool FindOption(const std::vector<std::wstring>& words, const std::wstring& prefix, std::wstring& value);

}  // namespace lumora::test
