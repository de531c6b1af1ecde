// The facts of settings another machine saved, in the structs this
// machine's readers fill, so that the same judges judge them. Only what the
// registry says is filled: whether a file it names exists is left unknown
// (never looked up here), and so are the machine's processes and rights.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/facts.h"
#include "doctor/settings_file.h"

namespace lumora::doctor {

// Every lumorawer.dll the saved module lists name, each once, in the order
// the module lists are read (HKLM in each view, then HKCU).
std::vector<std::wstring> SavedModules(const SavedSettings& settings);

// registration.*, for the module `dll` (a name from the file).
RegistrationFacts SavedRegistrationFacts(const SavedSettings& settings, const std::wstring& dll);

// wer.*: the switches and exclusions as saved, and the WerSvc service by
// its saved start type.
WerFacts SavedWerFacts(const SavedSettings& settings);

// dump.policy: the values as the module would have read them there (no
// photo viewer: whether one lies beside the module is a file there).
DumpPolicy SavedDumpPolicy(const SavedSettings& settings);

// InstallRoot and LocationRoot as saved, in the order the module reads them
// (per user first, then the machine).
std::vector<ImportedRoot> SavedRoots(const SavedSettings& settings);

// "HKLM (32-bit view)\<key>" for every key the doctor reads that the file
// does not hold: read as a key that does not exist.
std::vector<std::wstring> KeysNotInTheFile(const SavedSettings& settings);

}  // namespace lumora::doctor
