// What the reporter subsystem shows its tests. Not for callers outside
// src/reporter: they use the public headers beside it.
#pragma once

// The module's own folder (GetOwnModuleDirectory), where the reporter is
// looked for first, lives with the module's other own-file helpers.
#include "common/own_module.h"
