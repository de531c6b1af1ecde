// Plain lines on standard output, and the text helpers they need.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::host_play {

// Writes `text` and a line break to standard output as UTF-8, at once (not
// through the C runtime's buffer, so a process that crashes right after has
// still said it). False, with the error in GetLastError, when the line was
// not written whole.
bool WriteOutputLine(const std::wstring& text);

// "0x" and eight upper-case hexadecimal digits.
std::wstring HexDword(DWORD value);

// UTF-8 to UTF-16 and back; empty for empty, and empty when the system
// cannot convert the text (never a string of zeros).
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace lumora::host_play
