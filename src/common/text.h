// Small wide-text helpers shared by the subsystems.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// Same length and the same characters, the letters A-Z matched without case
// (no other folding, whatever the locale).
bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) noexcept;

// The text of a zero-filled buffer up to its first NUL, never past `capacity`.
std::wstring TextUpToNul(const wchar_t* buffer, size_t capacity);

// A path cut at its last backslash.
struct PathParts {
  bool has_backslash = false;
  std::wstring directory;  // the text before it; empty without one
  std::wstring file_name;  // the text after it; the whole path without one
};
PathParts SplitAtLastBackslash(const std::wstring& path);

// Plain decimal digits, a minus sign only for a negative signed value.
std::wstring UnsignedDecimal(DWORD value);
std::wstring SignedDecimal(LONG value);

}  // namespace lumora
