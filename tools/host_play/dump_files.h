// The dump files in the temporary directory, where the module writes them:
// the host play tells from them which were written for a crash, and the
// tests what a case left behind.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace lumora::host_play {

// The temporary directory as the module finds it (GetTempDirectory: with its
// backslash, empty when it does not fit the module's 1,024 characters).
std::wstring TempDirectory();

// The dump files (*.dmp) in the temporary directory by name, each with its
// last write time: a file rewritten under its old name shows by its time.
using DumpFiles = std::map<std::wstring, ULONGLONG>;
DumpFiles DumpFilesInTemp();

// Deletes every dump file in the temporary directory.
void RemoveDumpFilesInTemp();

}  // namespace lumora::host_play
