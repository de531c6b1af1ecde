// The words of this program's command line as tests pass them to helper
// programs: plain words, or paths in double quotes (no escapes). The first
// word is the program itself.
#pragma once

#include <string>
#include <vector>

namespace lumora::test {

std::vector<std::wstring> CommandLineWords();

}  // namespace lumora::test
