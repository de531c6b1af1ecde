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

}  // namespace lumora
