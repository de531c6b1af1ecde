// Scoped interception of one imported function of one module: the entry of
// the module's import address table is pointed at a replacement and put back
// when the scope ends. Only calls made from that module are affected, so a
// test can make one Win32 call fail (or record its arguments) where Wine
// cannot produce the failure for real.
//
//   static HANDLE WINAPI DeniedOpenMutex(DWORD, BOOL, LPCWSTR) {
//     ::SetLastError(ERROR_ACCESS_DENIED);
//     return nullptr;
//   }
//   ScopedImportHook hook(ThisModule(), "kernel32.dll", "OpenMutexW", &DeniedOpenMutex);
//   ASSERT_TRUE(hook.installed());
//
// Replacements are plain functions; state they need lives in statics of the
// test. Hooks on the same entry nest (restore in reverse order).
#pragma once

#include <windows.h>

namespace lumora::test {

// The test program itself (which links the library statically).
HMODULE ThisModule();

class ScopedImportHook {
 public:
  // `dll` is compared without case. Leaves installed() false when the module
  // does not import `function` from `dll` by name.
  template <typename Function>
  ScopedImportHook(HMODULE module, const char* dll, const char* function, Function* replacement)
      : ScopedImportHook(module, dll, function, reinterpret_cast<void*>(replacement), 0) {}
  ~ScopedImportHook();
  ScopedImportHook(const ScopedImportHook&) = delete;
  ScopedImportHook& operator=(const ScopedImportHook&) = delete;

  bool installed() const { return slot_ != nullptr; }

  // The address the entry held before, to call through to the real function.
  template <typename Function>
  Function* original() const {
    return reinterpret_cast<Function*>(original_);
  }

 private:
  ScopedImportHook(HMODULE module, const char* dll, const char* function, void* replacement, int);

  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// Address of `function` exported by the already loaded `dll`.
void* ExportOf(const char* dll, const char* function);

}  // namespace lumora::test
