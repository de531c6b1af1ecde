#include <windows.h>

#include "support/output_line.h"

#include <cwchar>

#include "support/paths.h"

namespace lumora::test {

void WriteOutputLine(const std::wstring& text) {
  const std::string bytes = Narrow(text + L"\n");
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring HexDword(DWORD value) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(value));
  return text;
}

}  // namespace lumora::test
