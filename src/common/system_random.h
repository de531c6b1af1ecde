// Bytes from the system's random generator.
#pragma once

#include <windows.h>

namespace lumora {

// Fills `size` bytes at `buffer` from the system's preferred generator
// (BCryptGenRandom of the system directory's bcrypt.dll); false when that
// library cannot be loaded, lacks the function or the generator fails, and
// then the buffer holds nothing to rely on. The library is loaded for the
// call and freed again. May throw std::bad_alloc.
bool FillWithSystemRandom(UCHAR* buffer, ULONG size);

}  // namespace lumora
