#pragma once

#include <cstddef>

namespace lumora::test {

// Handles this process holds, probed value by value (Wine's
// GetProcessHandleCount answers 0).
size_t CountOwnHandles();

}  // namespace lumora::test
