#pragma once

#include <cstddef>

namespace lumora::test {

// Bytes in busy blocks of every heap of this process: what a module
// allocates and does not give back shows here, page rounding does not.
size_t BusyHeapBytes();

}  // namespace lumora::test
