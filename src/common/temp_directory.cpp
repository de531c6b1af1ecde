#include <windows.h>

#include "common/temp_directory.h"

#include "common/text.h"

namespace lumora {

TempDirectoryFinding FindTempDirectory() {
  TempDirectoryFinding found;
  wchar_t buffer[kTempDirectoryCapacity] = {};
  const DWORD length = ::GetTempPathW(kTempDirectoryCapacity, buffer);
  if (length == 0) {
    found.problem = TempDirectoryProblem::kQueryFailed;
    found.error = ::GetLastError();
    return found;
  }
  // A directory that does not fit is answered with the size it needs, and
  // the buffer then holds nothing usable.
  if (length >= kTempDirectoryCapacity) {
    found.problem = TempDirectoryProblem::kTooLong;
    found.needed = length;
    return found;
  }
  found.path = TextUpToNul(buffer, kTempDirectoryCapacity);
  return found;
}

std::wstring GetTempDirectory() { return FindTempDirectory().path; }

const wchar_t* TempDirectoryProblemText(TempDirectoryProblem problem) {
  switch (problem) {
    case TempDirectoryProblem::kNone:
      return L"usable";
    case TempDirectoryProblem::kQueryFailed:
      return L"GetTempPathW failed";
    case TempDirectoryProblem::kTooLong:
      return L"longer than the 1023 characters the module accepts";
    default:
      return L"unknown";
  }
}

}  // namespace lumora
