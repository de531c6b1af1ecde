#pragma once

#include <windows.h>

namespace lumora {

// GetProcAddress typed as the function it names (null when it is missing).
// The detour through void* keeps the conversion well-defined for compilers
// that warn about casts between unrelated function types.
template <typename Function>
Function* ProcAddress(HMODULE module, const char* name) noexcept {
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace lumora
