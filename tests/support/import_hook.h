// Scoped interception of one imported function of one module: the entry of
// the module's import address table is pointed at a replacement and put back
// when the scope ends. Only calls made from that module are affected, so a
// test can make one Win32 call fail (or record its arguments) where Wine
// cannot produce the failure for real.
//
//   std::vector<std::wstring> names;
//   ScopedImportHook<&::OpenMutexW> hook(ThisModule(), [&](DWORD, BOOL, LPCWSTR name) -> HANDLE {
//     names.push_back(name);
//     ::SetLastError(ERROR_ACCESS_DENIED);
//     return nullptr;
//   });
//   ASSERT_TRUE(hook.installed());
//
// The function's type comes from its SDK declaration and the hook's state
// lives in the lambda; hook.original() calls through. Hooks of one entry
// nest (they end in reverse order): the inner one's original() calls the
// outer one, whose original() calls the real function. Each hooked function
// has one trampoline, which calls the latest live hook of that function: so
// while two modules have the same function hooked, the later hook answers
// for both.
//
// A C runtime function (malloc, free) is taken the same way: its
// convention is read off by overload resolution, never by passing its type
// as a template argument, where GCC drops MinGW's explicit __cdecl with a
// warning.
//
// ImportEntryPatch is the untyped form for a caller that drives the patch
// from the import table itself (the fault sweep: one stand-in per entry it
// reads, named by DLL and function); everything else takes ScopedImportHook.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace lumora::test {

// The test program itself (which links the library statically).
HMODULE ThisModule();

class ImportEntryPatch {
 public:
  // `dll` is compared without case. Leaves installed() false when the module
  // does not import `function` from `dll` by name.
  ImportEntryPatch(HMODULE module, const char* dll, const char* function, void* replacement);
  ~ImportEntryPatch();
  ImportEntryPatch(const ImportEntryPatch&) = delete;
  ImportEntryPatch& operator=(const ImportEntryPatch&) = delete;

  bool installed() const { return slot_ != nullptr; }
  // The address the entry held before, to call through to the real function.
  void* original() const { return original_; }

 private:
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

// A hooked function's result and parameters, with its calling convention
// kept: the trampoline must pop what the caller pushed.
struct Winapi {};
struct DefaultConvention {};
template <typename Convention, typename R, typename... A>
struct Signature;
template <typename R, typename... A>
struct Signature<Winapi, R, A...> {
  using Handler = std::function<R(A...)>;
  template <typename Hook>
  static R WINAPI Trampoline(A... arguments) {
    return Hook::Current()->handler_(arguments...);
  }
  template <typename Hook>
  static R Next(const Hook& hook, A... arguments) {
    return hook.outer_ != nullptr ? hook.outer_->handler_(arguments...) : hook.real_(arguments...);
  }
};
template <typename R, typename... A>
Signature<Winapi, R, A...> SignatureOf(R(WINAPI*)(A...));
#if defined(_M_IX86) || defined(__i386__)
// C runtime functions use the default convention, which on x86 is another
// type than WINAPI's; elsewhere the two are one.
template <typename R, typename... A>
struct Signature<DefaultConvention, R, A...> {
  using Handler = std::function<R(A...)>;
  template <typename Hook>
  static R Trampoline(A... arguments) {
    return Hook::Current()->handler_(arguments...);
  }
  template <typename Hook>
  static R Next(const Hook& hook, A... arguments) {
    return hook.outer_ != nullptr ? hook.outer_->handler_(arguments...) : hook.real_(arguments...);
  }
};
template <typename R, typename... A>
Signature<DefaultConvention, R, A...> SignatureOf(R (*)(A...));
#endif

}  // namespace hook_detail

template <auto Function>
class ScopedImportHook {
  using Pointer = decltype(Function);
  using Signature = decltype(hook_detail::SignatureOf(Function));

 public:
  // What a hook calls through to: the hook of the same entry it nested in,
  // or the real function.
  class Next {
   public:
    template <typename... Arguments>
    auto operator()(Arguments&&... arguments) const {
      return Signature::Next(*hook_, std::forward<Arguments>(arguments)...);
    }

   private:
    friend ScopedImportHook;
    explicit Next(const ScopedImportHook* hook) : hook_(hook) {}
    const ScopedImportHook* hook_;  // weak
  };

  // Leaves installed() false (and the handler never called) when `module`
  // does not import the function.
  template <typename Handler>
  ScopedImportHook(HMODULE module, Handler&& handler) : handler_(std::forward<Handler>(handler)) {
    const auto trampoline = &Signature::template Trampoline<ScopedImportHook>;
    if (module != nullptr)
      slot_ = hook_detail::FindImportSlotOf(module, reinterpret_cast<const void*>(Function),
                                            reinterpret_cast<const void*>(trampoline));
    if (slot_ == nullptr) return;
    previous_ = Current();
    real_ = reinterpret_cast<Pointer>(*slot_);
    // An entry that leads to the trampoline already has a hook of this
    // function in front of it: this one goes in front of that one.
    if (real_ == trampoline) {
      outer_ = previous_;
      real_ = outer_ != nullptr ? outer_->real_ : nullptr;
    }
    CurrentSlot().store(this);
    hook_detail::WriteImportSlot(slot_, reinterpret_cast<void*>(trampoline));
  }
  ~ScopedImportHook() {
    if (slot_ == nullptr) return;
    if (outer_ == nullptr) hook_detail::WriteImportSlot(slot_, reinterpret_cast<void*>(real_));
    CurrentSlot().store(previous_);
  }
  ScopedImportHook(const ScopedImportHook&) = delete;
  ScopedImportHook& operator=(const ScopedImportHook&) = delete;

  bool installed() const { return slot_ != nullptr; }
  // Calls through: original()(arguments...).
  Next original() const { return Next(this); }
  // The function the entry led to before any hook of it.
  Pointer real() const { return real_; }

  static ScopedImportHook* Current() { return CurrentSlot().load(); }

 private:
  friend Signature;

  static std::atomic<ScopedImportHook*>& CurrentSlot() {
    static std::atomic<ScopedImportHook*> current{nullptr};
    return current;
  }

  typename Signature::Handler handler_;
  void** slot_ = nullptr;
  Pointer real_ = nullptr;
  ScopedImportHook* outer_ = nullptr;     // the hook this one nested in, of the same entry
  ScopedImportHook* previous_ = nullptr;  // the live hook before this one, of any module
};

}  // namespace lumora::test
