#pragma once

#include <cstddef>

namespace lumora::test {

// Handles this process holds, probed value by value (Wine's
// GetProcessHandleCount answers 0) up to a margin past the highest value
// this process has been seen to use.
size_t CountOwnHandles();

}  // namespace lumora::test
