// --settings-from: the doctor's report of settings another machine saved
// (--save-settings), made here without reading this machine.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::doctor {

// Reads the file at `path` and writes the report (text, or one JSON object)
// to standard output. Nothing of this machine's registry is read or
// written, and no path the file names is opened: the lines that need the
// saving machine's files or processes say "not checked here", and advice is
// a command for that machine built only from the doctor's own names. A file
// that is not a settings file is a FAIL line, not a usage error. The exit
// code is RunDoctor's.
int ReportSavedSettings(const std::wstring& path, bool json);

}  // namespace lumora::doctor
