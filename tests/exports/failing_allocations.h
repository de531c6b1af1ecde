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
#include <memory>

#include "support/import_hook.h"

namespace lumora::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(HMODULE module) {
    malloc_hook_ = std::make_unique<ScopedImportHook>(module, "msvcrt.dll", "malloc", &FailingMalloc);
    RealMalloc() = malloc_hook_->original<void*(size_t)>();
    if (!malloc_hook_->installed()) {
      heap_hook_ = std::make_unique<ScopedImportHook>(module, "kernel32.dll", "HeapAlloc", &FailingHeapAlloc);
      RealHeapAlloc() = heap_hook_->original<LPVOID WINAPI(HANDLE, DWORD, SIZE_T)>();
    }
  }
  ~FailingAllocations() { ToFail() = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  bool installed() const { return malloc_hook_->installed() || (heap_hook_ && heap_hook_->installed()); }
  // The next `count` allocations fail (kAlways: every one while armed).
  static constexpr int kAlways = INT_MAX;
  void Arm(int count) {
    Failed() = 0;
    ToFail() = count;
  }
  int failed() const { return Failed(); }

 private:
  static std::atomic<int>& ToFail() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<int>& Failed() {
    static std::atomic<int> count{0};
    return count;
  }
  static auto RealMalloc() -> void* (*&)(size_t) {
    static void* (*real)(size_t) = nullptr;
    return real;
  }
  static auto RealHeapAlloc() -> LPVOID(WINAPI*&)(HANDLE, DWORD, SIZE_T) {
    static LPVOID(WINAPI * real)(HANDLE, DWORD, SIZE_T) = nullptr;
    return real;
  }
  static bool TakeFailure() {
    int left = ToFail().load();
    do {
      if (left <= 0) return false;
    } while (!ToFail().compare_exchange_weak(left, left == kAlways ? left : left - 1));
    ++Failed();
    return true;
  }
  static void* __cdecl FailingMalloc(size_t size) { return TakeFailure() ? nullptr : RealMalloc()(size); }
  static LPVOID WINAPI FailingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    if (!TakeFailure()) return RealHeapAlloc()(heap, flags, size);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  std::unique_ptr<ScopedImportHook> malloc_hook_;
  std::unique_ptr<ScopedImportHook> heap_hook_;
};

}  // namespace lumora::test
