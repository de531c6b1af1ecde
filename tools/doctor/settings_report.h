// --settings-from: the doctor's report of settings another machine saved
// (--save-settings), made here without reading this machine.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/finding.h"

namespace lumora::doctor {

// Reads the file at `path` and writes the report (text, or one JSON object)
// to standard output. Nothing of this machine's registry is read or
// written, and no path the file names is opened: the lines that need the
// saving machine's files or processes say "not checked here", and advice is
// a command for that machine built only from the doctor's own names. A file
// that is not a settings file is a FAIL line, not a usage error. The exit
// code is RunDoctor's.
int ReportSavedSettings(const std::wstring& path, bool json);

// Findings judged from another machine's settings (saved, or imported with
// --registry-from), made fit to show here: no line keeps a path (it is one
// of that machine), and every advice is a command for that machine made of
// the doctor's own words; where the fix would name a path of that machine,
// the advice is to run the doctor there.
void AimAtThatMachine(Findings& findings);

}  // namespace lumora::doctor
