// What the reporter subsystem shows its tests. Not for callers outside
// src/reporter: they use the public headers beside it.
#pragma once

#include <string>

namespace lumora {

// Directory of this module's own file, without the trailing backslash;
// empty when the module handle cannot be had.
std::wstring GetOwnModuleDirectory();

}  // namespace lumora
