// Scoped interception of one imported function of one module: the entry of
// the module's import address table is pointed at a replacement and put back
// when the scope ends. Only calls made from that module are affected, so a
// test can make one Win32 call fail (or record its arguments) where Wine
// cannot produce the failure for real.
//
//   std::vector<std::wstring> names;
//   TypedImportHook<&::OpenMutexW> hook(ThisModule(), [&](DWORD, BOOL, LPCWSTR name) -> HANDLE {
//     names.push_back(name);
//     ::SetLastError(ERROR_ACCESS_DENIED);
//     return nullptr;
//   });
//   ASSERT_TRUE(hook.installed());
//
// The function's type comes from its SDK declaration and the hook's state
// lives in the lambda; hook.original() calls through to the real function.
// Each hooked function has one trampoline, which calls the innermost live
// hook of that function: hooks of one function nest (they end in reverse
// order), and while two modules have the same function hooked, the later
// hook answers for both.
//
// ScopedImportHook is the older, untyped form (a plain replacement function
// and names of the DLL and the function), kept until every area has moved.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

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

namespace hook_detail {

// The import table entry of `module` that leads to `function` (the loader
// resolves forwarded exports, so the entry and the SDK's address agree) or
// already holds `trampoline`; null when the module imports no such function.
void** FindImportSlotOf(HMODULE module, const void* function, const void* trampoline);
void WriteImportSlot(void** slot, void* value);

// A function pointer type split into its result and parameters, with the
// calling convention kept: the trampoline must pop what the caller pushed.
template <typename Pointer>
struct Signature;
template <typename R, typename... A>
struct Signature<R(WINAPI*)(A...)> {
  using Handler = std::function<R(A...)>;
  template <typename Hook>
  static R WINAPI Trampoline(A... arguments) {
    return Hook::Current()->handler_(arguments...);
  }
};
#if defined(_M_IX86) || defined(__i386__)
// C runtime functions (malloc, free) use the default convention, which on
// x86 is another type than WINAPI's; elsewhere the two are one.
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Handler = std::function<R(A...)>;
  template <typename Hook>
  static R Trampoline(A... arguments) {
    return Hook::Current()->handler_(arguments...);
  }
};
#endif

}  // namespace hook_detail

template <auto Function>
class TypedImportHook {
  using Pointer = decltype(Function);
  using Signature = hook_detail::Signature<Pointer>;

 public:
  // Leaves installed() false (and the handler never called) when `module`
  // does not import the function.
  template <typename Handler>
  TypedImportHook(HMODULE module, Handler&& handler) : handler_(std::forward<Handler>(handler)) {
    const auto trampoline = &Signature::template Trampoline<TypedImportHook>;
    if (module != nullptr)
      slot_ = hook_detail::FindImportSlotOf(module, reinterpret_cast<const void*>(Function),
                                            reinterpret_cast<const void*>(trampoline));
    if (slot_ == nullptr) return;
    original_ = reinterpret_cast<Pointer>(*slot_);
    // A nested hook finds the trampoline in the entry: its original is the
    // outer hook's, which stays the way through to the real function.
    nested_ = original_ == trampoline;
    if (nested_) original_ = Current() != nullptr ? Current()->original_ : nullptr;
    outer_ = Current();
    CurrentSlot().store(this);
    hook_detail::WriteImportSlot(slot_, reinterpret_cast<void*>(trampoline));
  }
  ~TypedImportHook() {
    if (slot_ == nullptr) return;
    if (!nested_) hook_detail::WriteImportSlot(slot_, reinterpret_cast<void*>(original_));
    CurrentSlot().store(outer_);
  }
  TypedImportHook(const TypedImportHook&) = delete;
  TypedImportHook& operator=(const TypedImportHook&) = delete;

  bool installed() const { return slot_ != nullptr; }
  // The function as the entry led to it before any hook of it.
  Pointer original() const { return original_; }

  static TypedImportHook* Current() { return CurrentSlot().load(); }

 private:
  friend Signature;

  static std::atomic<TypedImportHook*>& CurrentSlot() {
    static std::atomic<TypedImportHook*> current{nullptr};
    return current;
  }

  typename Signature::Handler handler_;
  void** slot_ = nullptr;
  Pointer original_ = nullptr;
  TypedImportHook* outer_ = nullptr;
  bool nested_ = false;  // the entry led to this function's trampoline already
};

}  // namespace lumora::test
