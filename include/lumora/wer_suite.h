// The suite's side of the crash-handling module (lumorawer.dll), for the
// suite's own processes and for its installer. Header only: include it and
// link nothing beyond kernel32 and advapi32, which every Windows program has.
//
// Three things a suite program does so that the module can handle its crash:
//
//   1. Register the module with Windows Error Reporting. WER loads a runtime
//      exception module for a crashed process only when the process has
//      registered it (WerRegisterRuntimeExceptionModule) and the module's
//      full path is also listed in the registry, per machine or per user:
//
//        if (FAILED(lumora::suite::RegisterWerModule(dll_path, lumora::suite::WerScope::kPerMachine)))
//          ...  // run without WER's help; the HRESULT says why
//
//   2. Optionally, a process that reports its own crashes creates its
//      crash-state block and sets it, so that the module stands aside:
//
//        lumora::suite::CrashStateBlock block = lumora::suite::CrashStateBlock::Create();
//        if (block) block.SetHandled(true);  // else block.error() is the Win32 error
//
//   3. The installer holds its installer mutex for as long as it runs, so
//      that the module claims the installer's crashes too:
//
//        lumora::suite::InstallerMutex mutex = lumora::suite::InstallerMutex::Acquire();
//        if (!mutex) ...  // mutex.error() is the Win32 error
//
// Errors: the registration functions answer an HRESULT; the owners answer
// a Win32 error through error(). Nothing fails silently and nothing throws.
//
// Threading: this header keeps no state of its own. The free functions may
// be called from any thread (not from DllMain: they use the registry). An
// owner is not synchronised: create, move and release it on one thread, or
// guard it; CrashStateBlock::SetHandled and IsHandled touch only byte 0 of
// the block and may be called from any thread while the owner lives.
#pragma once

#include <windows.h>

namespace lumora {
namespace suite {

// ---------------------------------------------------------------------------
// Object names, exactly as the module looks for them
// ---------------------------------------------------------------------------

// A NUL-terminated name in a fixed buffer, so that building one never
// allocates (the longest name the module knows is 53 characters).
struct ObjectName {
  wchar_t text[64];
  const wchar_t* c_str() const noexcept { return text; }
};

// The fixed parts of the two names. The module builds its names from these
// same constants, so the suite's programs and the module cannot drift apart.
inline constexpr wchar_t kCrashStateBlockPrefix[] = L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}";
inline constexpr wchar_t kInstallerMutexSuffix[] = L"installer";

// kCrashStateBlockPrefix followed by the process id read as a signed 32-bit
// number, in decimal (so 4294967295 gives "-1"). No namespace prefix.
inline ObjectName CrashStateBlockName(DWORD process_id) noexcept;

// The process id as an unsigned decimal number followed by
// kInstallerMutexSuffix, e.g. "812installer". No namespace prefix.
inline ObjectName InstallerMutexName(DWORD process_id) noexcept;

// ---------------------------------------------------------------------------
// Registration with Windows Error Reporting
// ---------------------------------------------------------------------------

// Where the registry value that WER requires beside the process's own
// registration lives: a REG_DWORD value 0, named by the module's full path,
// under kWerModulesKey of HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.
enum class WerScope {
  kPerMachine,   // under HKEY_LOCAL_MACHINE: needs an elevated caller
  kPerUser,      // under HKEY_CURRENT_USER: honoured by WER from Windows 10 version 2004 only
  kProcessOnly,  // no registry value: the installer has written it already
};

// The key both scopes use, below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.
// The key is opened in the caller's own registry view: a 32-bit caller on
// 64-bit Windows writes the per-machine value into the 32-bit view
// (HKLM\Software\WOW6432Node\...); HKCU\Software has a single view.
inline constexpr wchar_t kWerModulesKey[] =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";

// Registers the module at `dll_path` for the calling process: first the
// registry value of `scope` (created, or rewritten as REG_DWORD 0), then
// WerRegisterRuntimeExceptionModule(dll_path, context). WER hands `context`
// to the module's callbacks; lumorawer.dll does not read it.
//
// `dll_path` is the module's full path ("C:\...\lumorawer.dll" or a UNC
// path), spelt the same way for the later UnregisterWerModule: the registry
// value and WER's list are matched by that text.
//
// Answers:
//   S_OK (or WER's own success code): registered.
//   E_INVALIDARG: `dll_path` is null or not a full path, or `scope` is not
//     one of WerScope's values. Nothing has changed.
//   HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND): this Windows has no
//     WerRegisterRuntimeExceptionModule in kernel32.dll (before Windows 7).
//     Nothing has changed.
//   HRESULT_FROM_WIN32(<registry error>): the value could not be written,
//     e.g. ERROR_ACCESS_DENIED for kPerMachine from a caller that is not
//     elevated. WER has not been called.
//   WER's failure: e.g. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when
//     the process has registered as many modules as WER allows. A registry
//     value that this call created has been deleted again; one that was
//     there before the call stays.
inline HRESULT RegisterWerModule(const wchar_t* dll_path, WerScope scope, void* context = nullptr) noexcept;

// Undoes RegisterWerModule: WerUnregisterRuntimeExceptionModule(dll_path,
// context), then the registry value of `scope` is deleted (a value or key
// that is not there counts as deleted). The value is removed even when WER
// answers a failure (WER answers one when this process never registered
// the path, as an uninstaller may not have).
//
// The value is shared by every process that registers the same path in the
// same hive: a suite process that leaves while others may still run passes
// kProcessOnly, and only the uninstaller (or a per-user setup that is being
// removed) deletes the value.
//
// Answers:
//   S_OK: unregistered, value gone.
//   E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND): as for
//     RegisterWerModule; nothing has changed.
//   WER's failure: WER did not unregister; the value has been deleted all
//     the same (if that failed too, only WER's answer is returned).
//   HRESULT_FROM_WIN32(<registry error>): WER unregistered, but the value
//     could not be deleted (e.g. ERROR_ACCESS_DENIED for kPerMachine).
inline HRESULT UnregisterWerModule(const wchar_t* dll_path, WerScope scope, void* context = nullptr) noexcept;

// ---------------------------------------------------------------------------
// The crash-state block
// ---------------------------------------------------------------------------

// Size of the block this header creates. The module reads only byte 0.
inline constexpr DWORD kCrashStateBlockSize = 4096;

// Owner of the calling process's crash-state block: a named, pagefile-backed
// mapping under CrashStateBlockName(GetCurrentProcessId()). While byte 0 is
// non-zero, the module writes no dump and starts no reporter for a crash of
// this process (or of a suite process below it), leaving the crash to the
// process's own handling. A new block starts with byte 0 clear.
//
// The owner holds the mapping and a writable view, both released by
// Release(), by the destructor, or by assigning another owner over it. The
// handle is not inheritable, so the name disappears with the owner unless
// another process has opened the block.
class CrashStateBlock {
 public:
  CrashStateBlock() noexcept = default;  // holds nothing
  ~CrashStateBlock() { Release(); }

  CrashStateBlock(CrashStateBlock&& other) noexcept;
  CrashStateBlock& operator=(CrashStateBlock&& other) noexcept;
  CrashStateBlock(const CrashStateBlock&) = delete;
  CrashStateBlock& operator=(const CrashStateBlock&) = delete;

  // Creates the block for the calling process. On failure the owner holds
  // nothing and error() is the reason:
  //   ERROR_ALREADY_EXISTS: a mapping of that name exists already (an
  //     earlier owner in this process, or someone else's); it is left alone.
  //   ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
  //   any other Win32 error from CreateFileMappingW or MapViewOfFile.
  static CrashStateBlock Create() noexcept;

  // True while the owner holds a block.
  explicit operator bool() const noexcept { return view_ != nullptr; }

  // Why Create() failed; ERROR_SUCCESS for an owner that holds a block and
  // for one that never tried (default-constructed, moved from, released).
  DWORD error() const noexcept { return error_; }

  // Sets byte 0 to 1 (true: "stand aside") or 0. False, and nothing
  // written, when the owner holds no block. A single byte store: safe from
  // any thread and from an unhandled-exception filter.
  bool SetHandled(bool handled) noexcept;

  // Whether byte 0 is non-zero; false when the owner holds no block.
  bool IsHandled() const noexcept;

  // Unmaps the view and closes the mapping; the owner then holds nothing.
  // Keeps the calling thread's last-error value.
  void Release() noexcept;

 private:
  explicit CrashStateBlock(DWORD error) noexcept : error_(error) {}

  HANDLE mapping_ = nullptr;
  volatile BYTE* view_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// ---------------------------------------------------------------------------
// The installer mutex
// ---------------------------------------------------------------------------

// Owner of the installer's mutex, InstallerMutexName(GetCurrentProcessId()).
// The module claims a crash of a process outside the suite's executables
// when this name exists, so the installer acquires it first thing and keeps
// the owner until it exits.
//
// The mutex is a marker whose existence is the message: no thread owns it,
// so it cannot be abandoned, and the handle may be kept or released from
// any thread. The handle is not inheritable, so programs the installer
// starts do not keep the name alive after it.
class InstallerMutex {
 public:
  InstallerMutex() noexcept = default;  // holds nothing
  ~InstallerMutex() { Release(); }

  InstallerMutex(InstallerMutex&& other) noexcept;
  InstallerMutex& operator=(InstallerMutex&& other) noexcept;
  InstallerMutex(const InstallerMutex&) = delete;
  InstallerMutex& operator=(const InstallerMutex&) = delete;

  // Creates the mutex for the calling process. On failure the owner holds
  // nothing and error() is the reason:
  //   ERROR_ALREADY_EXISTS: a mutex of that name exists already (an earlier
  //     owner in this process, or someone else's); it is left alone.
  //   ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
  //   any other Win32 error from CreateMutexW.
  static InstallerMutex Acquire() noexcept;

  explicit operator bool() const noexcept { return mutex_ != nullptr; }

  // Why Acquire() failed; ERROR_SUCCESS otherwise (see CrashStateBlock).
  DWORD error() const noexcept { return error_; }

  // Closes the handle; the name goes with it unless another process has
  // opened the mutex. Keeps the calling thread's last-error value.
  void Release() noexcept;

 private:
  explicit InstallerMutex(DWORD error) noexcept : error_(error) {}

  HANDLE mutex_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

// ===========================================================================
// Implementation
// ===========================================================================

namespace detail {

// Appends `text` at `length`, never past the buffer's last character.
inline void AppendText(ObjectName& name, size_t& length, const wchar_t* text) noexcept {
  constexpr size_t kLast = sizeof(ObjectName::text) / sizeof(wchar_t) - 1;
  for (; *text != L'\0' && length < kLast; ++text) name.text[length++] = *text;
  name.text[length] = L'\0';
}

inline void AppendDecimal(ObjectName& name, size_t& length, unsigned long long magnitude, bool negative) noexcept {
  wchar_t digits[24] = {};
  size_t first = sizeof(digits) / sizeof(digits[0]) - 1;  // digits[first..] is the text, NUL-terminated
  do {
    digits[--first] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--first] = L'-';
  AppendText(name, length, digits + first);
}

// A failing call that left no error code still must not read as success.
inline DWORD FailureCode(DWORD error) noexcept { return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE; }

inline void CloseKeepingLastError(HANDLE handle) noexcept {
  const DWORD last_error = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(last_error);
}

class ScopedKey {
 public:
  ScopedKey() noexcept = default;
  ~ScopedKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  HKEY get() const noexcept { return key_; }
  HKEY* put() noexcept { return &key_; }

 private:
  HKEY key_ = nullptr;
};

using WerModuleFunction = HRESULT(WINAPI*)(PCWSTR dll_path, PVOID context);

// Looked up when needed rather than imported, so that programs link no
// import library for WER and still start on a Windows without it.
inline WerModuleFunction FindWerFunction(const char* name) noexcept {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<WerModuleFunction>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

inline bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

// WER loads the module by the path it was given; a relative one would
// quietly resolve against whatever directory the WER host runs in.
inline bool IsFullPath(const wchar_t* path) noexcept {
  if (path == nullptr) return false;
  if (IsSeparator(path[0])) return IsSeparator(path[1]) && path[2] != L'\0';
  const bool drive_letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  return drive_letter && path[1] == L':' && IsSeparator(path[2]) && path[3] != L'\0';
}

inline bool IsKnownScope(WerScope scope) noexcept {
  return scope == WerScope::kPerMachine || scope == WerScope::kPerUser || scope == WerScope::kProcessOnly;
}

inline HKEY RootOf(WerScope scope) noexcept {
  return scope == WerScope::kPerMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

inline HRESULT WriteModuleValue(HKEY root, const wchar_t* dll_path, bool& created) noexcept {
  created = false;
  ScopedKey key;
  LONG status = ::RegCreateKeyExW(root, kWerModulesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
  const bool existed =
      ::RegQueryValueExW(key.get(), dll_path, nullptr, nullptr, nullptr, nullptr) != ERROR_FILE_NOT_FOUND;
  const DWORD data = 0;
  status = ::RegSetValueExW(key.get(), dll_path, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
  created = !existed;
  return S_OK;
}

inline HRESULT DeleteModuleValue(HKEY root, const wchar_t* dll_path) noexcept {
  ScopedKey key;
  LONG status = ::RegOpenKeyExW(root, kWerModulesKey, 0, KEY_SET_VALUE, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return S_OK;
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
  status = ::RegDeleteValueW(key.get(), dll_path);
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

}  // namespace detail

inline ObjectName CrashStateBlockName(DWORD process_id) noexcept {
  ObjectName name = {};
  size_t length = 0;
  detail::AppendText(name, length, kCrashStateBlockPrefix);
  // The module formats the id with "%d"; ids above 0x7FFFFFFF read negative.
  const bool negative = process_id > 0x7FFFFFFFul;
  const unsigned long long magnitude = negative ? 0x100000000ull - process_id : process_id;
  detail::AppendDecimal(name, length, magnitude, negative);
  return name;
}

inline ObjectName InstallerMutexName(DWORD process_id) noexcept {
  ObjectName name = {};
  size_t length = 0;
  detail::AppendDecimal(name, length, process_id, false);
  detail::AppendText(name, length, kInstallerMutexSuffix);
  return name;
}

inline HRESULT RegisterWerModule(const wchar_t* dll_path, WerScope scope, void* context) noexcept {
  if (!detail::IsFullPath(dll_path) || !detail::IsKnownScope(scope)) return E_INVALIDARG;
  // Looked up before the registry is touched, so that a Windows without WER
  // is left as it was.
  const detail::WerModuleFunction wer_register = detail::FindWerFunction("WerRegisterRuntimeExceptionModule");
  if (wer_register == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

  bool created = false;
  if (scope != WerScope::kProcessOnly) {
    // WER expects the path listed in the registry when it is registered.
    const HRESULT written = detail::WriteModuleValue(detail::RootOf(scope), dll_path, created);
    if (FAILED(written)) return written;
  }
  const HRESULT registered = wer_register(dll_path, context);
  if (FAILED(registered) && created) {
    // The caller learns of the failure from WER's answer; the undo is
    // best effort, and an undo that fails leaves only a harmless value.
    detail::DeleteModuleValue(detail::RootOf(scope), dll_path);
  }
  return registered;
}

inline HRESULT UnregisterWerModule(const wchar_t* dll_path, WerScope scope, void* context) noexcept {
  if (!detail::IsFullPath(dll_path) || !detail::IsKnownScope(scope)) return E_INVALIDARG;
  const detail::WerModuleFunction wer_unregister = detail::FindWerFunction("WerUnregisterRuntimeExceptionModule");
  if (wer_unregister == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

  const HRESULT unregistered = wer_unregister(dll_path, context);
  const HRESULT deleted =
      scope == WerScope::kProcessOnly ? S_OK : detail::DeleteModuleValue(detail::RootOf(scope), dll_path);
  return FAILED(unregistered) ? unregistered : deleted;
}

inline CrashStateBlock::CrashStateBlock(CrashStateBlock&& other) noexcept
    : mapping_(other.mapping_), view_(other.view_), error_(other.error_) {
  other.mapping_ = nullptr;
  other.view_ = nullptr;
  other.error_ = ERROR_SUCCESS;
}

inline CrashStateBlock& CrashStateBlock::operator=(CrashStateBlock&& other) noexcept {
  if (this != &other) {
    Release();
    mapping_ = other.mapping_;
    view_ = other.view_;
    error_ = other.error_;
    other.mapping_ = nullptr;
    other.view_ = nullptr;
    other.error_ = ERROR_SUCCESS;
  }
  return *this;
}

inline CrashStateBlock CrashStateBlock::Create() noexcept {
  const ObjectName name = CrashStateBlockName(::GetCurrentProcessId());
  // CreateFileMappingW reports an existing object only through the last
  // error, which it need not clear when it creates a new one.
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mapping =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kCrashStateBlockSize, name.c_str());
  if (mapping == nullptr) return CrashStateBlock(detail::FailureCode(::GetLastError()));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Not ours to write: its size and its other owner are unknown.
    ::CloseHandle(mapping);
    return CrashStateBlock(static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    const DWORD failure = detail::FailureCode(::GetLastError());
    ::CloseHandle(mapping);
    return CrashStateBlock(failure);
  }
  CrashStateBlock block;
  block.mapping_ = mapping;
  block.view_ = static_cast<volatile BYTE*>(view);
  return block;
}

inline bool CrashStateBlock::SetHandled(bool handled) noexcept {
  if (view_ == nullptr) return false;
  view_[0] = static_cast<BYTE>(handled ? 1 : 0);
  return true;
}

inline bool CrashStateBlock::IsHandled() const noexcept { return view_ != nullptr && view_[0] != 0; }

inline void CrashStateBlock::Release() noexcept {
  const DWORD last_error = ::GetLastError();
  if (view_ != nullptr) ::UnmapViewOfFile(const_cast<BYTE*>(view_));
  if (mapping_ != nullptr) ::CloseHandle(mapping_);
  view_ = nullptr;
  mapping_ = nullptr;
  ::SetLastError(last_error);
}

inline InstallerMutex::InstallerMutex(InstallerMutex&& other) noexcept : mutex_(other.mutex_), error_(other.error_) {
  other.mutex_ = nullptr;
  other.error_ = ERROR_SUCCESS;
}

inline InstallerMutex& InstallerMutex::operator=(InstallerMutex&& other) noexcept {
  if (this != &other) {
    Release();
    mutex_ = other.mutex_;
    error_ = other.error_;
    other.mutex_ = nullptr;
    other.error_ = ERROR_SUCCESS;
  }
  return *this;
}

inline InstallerMutex InstallerMutex::Acquire() noexcept {
  const ObjectName name = InstallerMutexName(::GetCurrentProcessId());
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return InstallerMutex(detail::FailureCode(::GetLastError()));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return InstallerMutex(static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  InstallerMutex owner;
  owner.mutex_ = mutex;
  return owner;
}

inline void InstallerMutex::Release() noexcept {
  if (mutex_ != nullptr) detail::CloseKeepingLastError(mutex_);
  mutex_ = nullptr;
}

}  // namespace suite
}  // namespace lumora
