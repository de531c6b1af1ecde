// What helper programs print for the tests that start them: one line of
// UTF-8 on standard output, written at once (not through the C runtime's
// buffer, so a process that crashes right after has still said it).
#pragma once

#include <windows.h>

#include <string>

namespace lumora::test {

// Writes `text` and a line break to standard output.
void WriteOutputLine(const std::wstring& text);

// "0x" and eight upper-case hexadecimal digits.
std::wstring HexDword(DWORD value);

}  // namespace lumora::test
