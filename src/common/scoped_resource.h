// Move-only owners of Windows handles, registry keys, mapped views and
// process-heap memory. One template; one line per owned kind.
#pragma once

#include <windows.h>

#include <utility>

namespace lumora {

// Traits: `static T Invalid()` and `static void Free(T)`. Free is called only
// for a value that is not Invalid(), exactly once.
template <typename Traits>
class ScopedResource {
 public:
  using Value = decltype(Traits::Invalid());

  ScopedResource() noexcept : value_(Traits::Invalid()) {}
  explicit ScopedResource(Value value) noexcept : value_(value) {}
  ~ScopedResource() { reset(); }

  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;

  ScopedResource(ScopedResource&& other) noexcept : value_(other.release()) {}
  ScopedResource& operator=(ScopedResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Value get() const noexcept { return value_; }
  bool is_valid() const noexcept { return value_ != Traits::Invalid(); }
  explicit operator bool() const noexcept { return is_valid(); }

  // Frees what is held (if anything) and takes `value`. The calling thread's
  // last-error value survives, so code may read GetLastError() after an
  // owner has gone out of scope.
  void reset(Value value = Traits::Invalid()) noexcept {
    if (value_ != Traits::Invalid()) {
      const DWORD last_error = ::GetLastError();
      Traits::Free(value_);
      ::SetLastError(last_error);
    }
    value_ = value;
  }

  [[nodiscard]] Value release() noexcept {
    Value value = value_;
    value_ = Traits::Invalid();
    return value;
  }

  // For out-parameters of creating calls: frees what is held, then hands the
  // empty slot to the callee.
  Value* put() noexcept {
    reset();
    return &value_;
  }

 private:
  Value value_;
};

struct HandleTraits {  // process, thread, token, mapping, mutex, event: null is invalid
  static HANDLE Invalid() noexcept { return nullptr; }
  static void Free(HANDLE handle) noexcept { ::CloseHandle(handle); }
};

struct FileHandleTraits {  // file, snapshot: INVALID_HANDLE_VALUE is invalid
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE handle) noexcept { ::CloseHandle(handle); }
};

struct RegKeyTraits {
  static HKEY Invalid() noexcept { return nullptr; }
  static void Free(HKEY key) noexcept { ::RegCloseKey(key); }
};

struct MappedViewTraits {
  static const void* Invalid() noexcept { return nullptr; }
  static void Free(const void* view) noexcept { ::UnmapViewOfFile(view); }
};

struct HeapMemoryTraits {  // blocks from HeapAlloc(GetProcessHeap())
  static void* Invalid() noexcept { return nullptr; }
  static void Free(void* memory) noexcept { ::HeapFree(::GetProcessHeap(), 0, memory); }
};

using ScopedHandle = ScopedResource<HandleTraits>;
using ScopedFileHandle = ScopedResource<FileHandleTraits>;
using ScopedRegKey = ScopedResource<RegKeyTraits>;
using ScopedMappedView = ScopedResource<MappedViewTraits>;
using ScopedHeapMemory = ScopedResource<HeapMemoryTraits>;

}  // namespace lumora
