// Loading system libraries by full path only, and owning what was loaded.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// Shared ownership of one module handle: the last owner of a non-null handle
// calls FreeLibrary on it, once. Null is never freed. The count is atomic.
class SharedModuleHandle {
 public:
  SharedModuleHandle() noexcept = default;
  // Takes ownership of `module` (which may be null). Never throws: should the
  // count not be allocatable, the module is freed and the owner stays null.
  explicit SharedModuleHandle(HMODULE module) noexcept;
  SharedModuleHandle(const SharedModuleHandle& other) noexcept;
  SharedModuleHandle(SharedModuleHandle&& other) noexcept;
  SharedModuleHandle& operator=(const SharedModuleHandle& other) noexcept;
  SharedModuleHandle& operator=(SharedModuleHandle&& other) noexcept;
  ~SharedModuleHandle();

  HMODULE get() const noexcept { return module_; }
  explicit operator bool() const noexcept { return module_ != nullptr; }

 private:
  void Release() noexcept;

  HMODULE module_ = nullptr;
  volatile LONG* count_ = nullptr;  // shared by all copies; null with a null module
};

// The directory of the 32-bit system libraries, without a trailing
// backslash: the WOW64 directory on 64-bit Windows, the system directory on
// 32-bit Windows; empty when it cannot be determined.
std::wstring QuerySystemLibraryDirectory();

// `directory` + "\\" + `file_name` through LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, so that the
// library's own imports come from its folder or the system directory only
// (through LoadLibraryW on a system without those flags, that is without
// AddDllDirectory). A null owner, with no load attempted, for a directory
// that is not "X:\..." or "\\server\share\..." (empty, relative,
// drive-relative, a device path); a null owner for a failed load.
SharedModuleHandle LoadLibraryFromDirectory(const std::wstring& directory, const std::wstring& file_name);

}  // namespace lumora
