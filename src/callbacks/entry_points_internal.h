// What the entry points share with their tests. Not for callers outside
// src/callbacks: the export shell uses entry_points.h.
#pragma once

#include <windows.h>

namespace lumora {

// The HRESULT for the exception being handled: E_OUTOFMEMORY for
// std::bad_alloc (and what derives from it), E_UNEXPECTED for anything else.
// Call only from inside a catch block.
HRESULT HResultFromCurrentException() noexcept;

}  // namespace lumora
