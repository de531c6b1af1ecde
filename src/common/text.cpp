#include "common/text.h"

namespace lumora {

namespace {

wchar_t FoldAscii(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::wstring TextUpToNul(const wchar_t* buffer, size_t capacity) {
  size_t length = 0;
  while (length < capacity && buffer[length] != L'\0') ++length;
  return std::wstring(buffer, length);
}

PathParts SplitAtLastBackslash(const std::wstring& path) {
  PathParts parts;
  const size_t backslash = path.rfind(L'\\');
  if (backslash == std::wstring::npos) {
    parts.file_name = path;
    return parts;
  }
  parts.has_backslash = true;
  parts.directory = path.substr(0, backslash);
  parts.file_name = path.substr(backslash + 1);
  return parts;
}

std::wstring UnsignedDecimal(DWORD value) {
  wchar_t digits[16];
  size_t at = 16;
  do {
    digits[--at] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::wstring(digits + at, 16 - at);
}

std::wstring SignedDecimal(LONG value) {
  if (value >= 0) return UnsignedDecimal(static_cast<DWORD>(value));
  // Two's complement magnitude, so LONG_MIN needs no special case.
  return L"-" + UnsignedDecimal(0u - static_cast<DWORD>(value));
}

}  // namespace lumora
