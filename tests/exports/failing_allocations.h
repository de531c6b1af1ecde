// Allocations of one module made to fail: its import of the C runtime's
// malloc (MinGW: msvcrt.dll) or, with a statically linked runtime that has
// no malloc import, of HeapAlloc, for as many calls as armed. Operator new
// then throws std::bad_alloc inside that module. The counts are shared by
// every thread that calls into the module.
#pragma once

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "support/import_hook.h"

namespace lumora::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(HMODULE module)
      : malloc_hook_(module, [this](size_t size) { return TakeFailure() ? nullptr : malloc_hook_.original()(size); }) {
    if (malloc_hook_.installed()) return;
    heap_hook_ = std::make_unique<ScopedImportHook<&::HeapAlloc>>(
        module, [this](HANDLE heap, DWORD flags, SIZE_T size) -> LPVOID {
          if (!TakeFailure()) return heap_hook_->original()(heap, flags, size);
          ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return nullptr;
        });
  }
  ~FailingAllocations() { to_fail_ = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  bool installed() const { return malloc_hook_.installed() || (heap_hook_ && heap_hook_->installed()); }
  // The next `count` allocations fail (kAlways: every one while armed).
  static constexpr int kAlways = INT_MAX;
  void Arm(int count) {
    failed_ = 0;
    to_fail_ = count;
  }
  int failed() const { return failed_; }

 private:
  bool TakeFailure() {
    int left = to_fail_.load();
    do {
      if (left <= 0) return false;
    } while (!to_fail_.compare_exchange_weak(left, left == kAlways ? left : left - 1));
    ++failed_;
    return true;
  }

  // Before the hooks: a hook may be called as soon as it is in.
  std::atomic<int> to_fail_{0};
  std::atomic<int> failed_{0};
  ScopedImportHook<&::malloc> malloc_hook_;
  std::unique_ptr<ScopedImportHook<&::HeapAlloc>> heap_hook_;
};

}  // namespace lumora::test
