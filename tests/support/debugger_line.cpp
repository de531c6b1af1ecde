#include <windows.h>

#include "support/debugger_line.h"

#include <cstdio>
#include <vector>

namespace lumora::test {

std::wstring FillAsWerDoes(const std::wstring& line, DWORD pid, HANDLE event) {
  // The longest command line CreateProcess takes.
  constexpr size_t kCapacity = 32768;
  std::vector<wchar_t> filled(kCapacity, L'\0');
  // The line is the format on purpose: that is what WER makes of it.
  const int length = _snwprintf(filled.data(), kCapacity - 1, line.c_str(), static_cast<long>(pid),
                                static_cast<long>(reinterpret_cast<LONG_PTR>(event)));
  if (length < 0) return std::wstring();
  return std::wstring(filled.data(), static_cast<size_t>(length));
}

}  // namespace lumora::test
