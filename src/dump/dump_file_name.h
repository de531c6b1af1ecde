#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// "{YYYY-MM-DD-hh-mm-ss-mmm}.dmp" for one instant. For tests; the module
// itself calls GetDumpFileName.
std::wstring FormatDumpFileName(const SYSTEMTIME& time);

// The bare file name of this loaded instance's dump: fixed from the local
// time of the first request, the same text for every later one.
std::wstring GetDumpFileName();

// `name` with 32 hexadecimal digits from the system's random source before
// its ".dmp": "{YYYY-MM-DD-hh-mm-ss-mmm}-0123456789abcdef0123456789abcdef.dmp"
// for the name above. Nobody can have put a file there in advance. Empty
// when the random source fails or `name` does not end in ".dmp".
std::wstring WithUnguessablePart(const std::wstring& name);

}  // namespace lumora
