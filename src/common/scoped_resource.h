// Move-only owners of Windows handles, registry keys, mapped views,
// process-heap memory, loaded modules, file searches and vectored exception
// handlers. One template; one line per owned kind.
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

// Traits for a kind whose empty value is null and whose release is one call.
// `Close` is that call; its result is of no use on the way out.
template <typename T, auto Close>
struct NullIsInvalid {
  static T Invalid() noexcept { return nullptr; }
  static void Free(T value) noexcept { Close(value); }
};

// The same for handles whose empty value is INVALID_HANDLE_VALUE.
template <auto Close>
struct InvalidHandleValueIsInvalid {
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE value) noexcept { Close(value); }
};

// HeapFree needs its heap beside the block.
inline void FreeProcessHeapBlock(void* block) noexcept { ::HeapFree(::GetProcessHeap(), 0, block); }

// Process, thread, token, mapping, mutex, event: null is invalid.
using ScopedHandle = ScopedResource<NullIsInvalid<HANDLE, ::CloseHandle>>;
// File, snapshot: INVALID_HANDLE_VALUE is invalid.
using ScopedFileHandle = ScopedResource<InvalidHandleValueIsInvalid<::CloseHandle>>;
using ScopedRegKey = ScopedResource<NullIsInvalid<HKEY, ::RegCloseKey>>;
using ScopedMappedView = ScopedResource<NullIsInvalid<const void*, ::UnmapViewOfFile>>;
// Blocks from HeapAlloc(GetProcessHeap()).
using ScopedHeapMemory = ScopedResource<NullIsInvalid<void*, FreeProcessHeapBlock>>;
// Blocks from LocalAlloc, as the security-descriptor conversions hand them out.
inline void FreeLocalBlock(void* block) noexcept { ::LocalFree(block); }
using ScopedLocalMemory = ScopedResource<NullIsInvalid<void*, FreeLocalBlock>>;
// One reference of a module from LoadLibrary*; not for GetModuleHandle's.
using ScopedModule = ScopedResource<NullIsInvalid<HMODULE, ::FreeLibrary>>;
// A search from FindFirstFileW.
using ScopedFindHandle = ScopedResource<InvalidHandleValueIsInvalid<::FindClose>>;
// A handler from AddVectoredExceptionHandler.
using ScopedVectoredHandler = ScopedResource<NullIsInvalid<PVOID, ::RemoveVectoredExceptionHandler>>;

}  // namespace lumora
