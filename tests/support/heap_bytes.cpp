#include <windows.h>

#include "support/heap_bytes.h"

namespace lumora::test {

size_t BusyHeapBytes() {
  // Static, so that counting allocates nothing on the heaps it counts.
  static HANDLE heaps[128];
  const DWORD count = ::GetProcessHeaps(128, heaps);
  size_t busy = 0;
  for (DWORD i = 0; i < count && i < 128; ++i) {
    if (!::HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (::HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    }
    ::HeapUnlock(heaps[i]);
  }
  return busy;
}

}  // namespace lumora::test
