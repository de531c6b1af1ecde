#include <windows.h>

#include "support/handle_count.h"

#include <atomic>

namespace lumora::test {

namespace {

// The highest handle value any count of this process has found open. It
// only rises, so a handle once seen stays inside every later probe even
// when all handles below it have been closed since.
std::atomic<ULONG_PTR> g_highest_seen{0};

// Wine's server gives out the lowest free handle value, so a value above
// the highest in use is only ever handed out while every value below it is
// taken: a new handle beyond `highest + kSlack` would need 1,024 handles
// opened above the highest seen and held at once. Nothing the tests watch
// holds that many, and probing 1,024 values costs about 45 ms, not the
// 0.7 s of all 16,384.
constexpr ULONG_PTR kSlack = 1024 * 4;

}  // namespace

// Wine's GetProcessHandleCount answers 0, and walking the system-wide handle
// table (NtQuerySystemInformation) while other processes come and go has
// crashed Wine's server here. So the process's own handle values are probed
// one by one instead: they are multiples of 4, and a value that is not an
// open handle makes GetHandleInformation fail.
size_t CountOwnHandles() {
  ULONG_PTR highest = g_highest_seen.load();
  size_t open = 0;
  for (ULONG_PTR value = 4; value <= highest + kSlack; value += 4) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
    ++open;
    if (value > highest) highest = value;
  }
  ULONG_PTR seen = g_highest_seen.load();
  while (seen < highest && !g_highest_seen.compare_exchange_weak(seen, highest)) {
  }
  return open;
}

}  // namespace lumora::test
