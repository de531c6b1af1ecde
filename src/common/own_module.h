// The file of the module that holds this code.
#pragma once

#include <string>

namespace lumora {

// The full path of the module that holds the library's code: the DLL, or a
// program that links the library statically. Empty when that module cannot
// be named; a path longer than MAX_PATH arrives cut.
std::wstring GetOwnModuleFileName();

}  // namespace lumora
