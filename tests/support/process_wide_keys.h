// Handle counts that leave out what the module keeps for the life of the
// process.
#pragma once

#include <cstddef>

#include "support/handle_count.h"

namespace lumora::test {

// The interactive user's registry key is opened on first use and kept until
// the module is unloaded: it is opened here first, then this process's
// handles are counted, a baseline for a later CountOwnHandles().
size_t CountHandlesAfterProcessWideKeys();

}  // namespace lumora::test
