// The files of the module that holds this code and of the running program.
#pragma once

#include <string>

namespace lumora {

// The full path of the module that holds the library's code: the DLL, or a
// program that links the library statically. Empty when that module cannot
// be named, or when its path is longer than MAX_PATH: the cut text would
// name some parent folder instead.
std::wstring GetOwnModuleFileName();

// The folder of GetOwnModuleFileName(), without the trailing backslash;
// empty when that is empty.
std::wstring GetOwnModuleDirectory();

// The full path of the running program's file; empty when it cannot be had
// or is longer than MAX_PATH.
std::wstring GetRunningProgramPath();

}  // namespace lumora
