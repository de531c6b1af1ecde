// The file version of a file, through version.dll loaded at run time from
// the system library directory (LoadLibraryFromDirectory, so that its own
// imports come from its folder or the system directory only).
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// "a.b.c.d" from the root VS_FIXEDFILEINFO's file version; empty on failure.
std::wstring GetFileVersionString(const std::wstring& path);

}  // namespace lumora
