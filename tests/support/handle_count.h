#pragma once

#include <cstddef>

namespace lumora::test {

// Handles this process holds, from the system handle table (Wine's
// GetProcessHandleCount answers 0).
size_t CountOwnHandles();

}  // namespace lumora::test
