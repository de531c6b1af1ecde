// The temporary directory, where the dump goes.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// Characters offered to GetTempPathW, terminator included: a directory of
// up to 1023 characters is used, a longer one not at all.
constexpr DWORD kTempDirectoryCapacity = 1024;

enum class TempDirectoryProblem {
  kNone,
  kQueryFailed,  // GetTempPathW answered 0; `error` holds its last error
  kTooLong,      // the directory needs `needed` characters, more than offered
};

struct TempDirectoryFinding {
  std::wstring path;  // with its trailing backslash; empty with a problem
  TempDirectoryProblem problem = TempDirectoryProblem::kNone;
  DWORD needed = 0;  // characters GetTempPathW asked for, terminator included (with kTooLong)
  DWORD error = ERROR_SUCCESS;
};

// The temporary directory as GetTempPathW gives it into a zeroed buffer of
// kTempDirectoryCapacity characters (what it holds up to its first zero),
// and why there is none when there is none.
TempDirectoryFinding FindTempDirectory();

// FindTempDirectory().path.
std::wstring GetTempDirectory();

// One line of plain text naming the problem; never null.
const wchar_t* TempDirectoryProblemText(TempDirectoryProblem problem);

}  // namespace lumora
