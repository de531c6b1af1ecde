// Owner kinds the rig needs beyond the library's own, on the library's one
// owner template.
#pragma once

#include <windows.h>

#include "common/scoped_resource.h"

namespace lumora::test {

struct LibraryTraits {  // LoadLibrary*
  static HMODULE Invalid() noexcept { return nullptr; }
  static void Free(HMODULE module) noexcept { ::FreeLibrary(module); }
};

struct FindHandleTraits {  // FindFirstFileW
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE find) noexcept { ::FindClose(find); }
};

using ScopedLibrary = ScopedResource<LibraryTraits>;
using ScopedFindHandle = ScopedResource<FindHandleTraits>;
using lumora::ScopedFileHandle;
using lumora::ScopedHandle;
using lumora::ScopedRegKey;

}  // namespace lumora::test
