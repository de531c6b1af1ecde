#include <windows.h>

#include "host_play/output_line.h"

#include <cwchar>

namespace lumora::host_play {

bool WriteOutputLine(const std::wstring& text) {
  const std::string bytes = Narrow(text + L"\n");
  if (bytes.empty()) return false;  // the conversion failed: a line break is never empty
  DWORD written = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

std::wstring HexDword(DWORD value) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(value));
  return text;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (length <= 0 ||
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length) != length)
    return {};
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  if (length <= 0 || ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                                           length, nullptr, nullptr) != length)
    return {};
  return narrow;
}

}  // namespace lumora::host_play
