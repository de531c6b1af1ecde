#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The command line another (32-bit) process was started with, read from its
// process parameters: Length/2 characters exactly, embedded zeros kept.
// Empty on any failure.
std::wstring GetRemoteProcessCommandLine(DWORD process_id);

}  // namespace lumora
