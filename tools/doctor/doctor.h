// The whole doctor run for the words of its command line: lumorawer-doctor's
// main() calls it, and so does the tests' own build of it, which first points
// this process's registry at a sandbox.
#pragma once

#include <string>
#include <vector>

namespace lumora::doctor {

// The exit code: 0 when no line is FAIL, 1 when one is, 2 for bad usage;
// --help, /? and --version exit 0.
int RunDoctor(const std::vector<std::wstring>& words);

}  // namespace lumora::doctor
