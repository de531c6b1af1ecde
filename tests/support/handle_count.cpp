#include <windows.h>

#include "support/handle_count.h"

namespace lumora::test {

// Wine's GetProcessHandleCount answers 0, and walking the system-wide handle
// table (NtQuerySystemInformation) while other processes come and go has
// crashed Wine's server here. So the process's own handle values are probed
// one by one instead: they are multiples of 4, and a value that is not an
// open handle makes GetHandleInformation fail.
size_t CountOwnHandles() {
  constexpr ULONG_PTR kHighestProbed = 0x10000;
  size_t open = 0;
  for (ULONG_PTR value = 4; value <= kHighestProbed; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
  }
  return open;
}

}  // namespace lumora::test
