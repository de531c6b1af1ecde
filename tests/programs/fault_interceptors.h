// Typed stand-ins for every function lumorawer.dll and the doctor import or
// resolve at run time, for the fault sweeps (fault_host.cpp for the module,
// tests/dlls/doctor_faults.cpp inside the doctor). Each stand-in counts its calls
// while the sweep is armed and, at the one call chosen, fails the way the
// function documents failure, with a plausible GetLastError; every other call
// goes to the real function. The stand-ins are generated from each function's
// own declaration (decltype), so the compiler gives each one the right
// calling convention and argument bytes on x86.
//
// The table holds a rule for each function: how it fails, or why it cannot
// fail, or why it is not intercepted. An import without a row is what the
// sweep reports as a function with no failure rule.
//
// Where the state lives, as with ScopedImportHook: what one function's row
// says (its failure value and error, and the real function it calls through
// to) sits in the one slot of its Interceptor<Id, decltype(&::Fn)>; what a
// sweep run counts and decides (the calls, the phase, the chosen call, the
// run-time-resolved rows, the quick dbghelp, the names nothing describes) is
// one SweepState, which the run owns and which is the current sweep while it
// lives. Without a current sweep every stand-in only calls through.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <dbghelp.h>
#include <sddl.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <winternl.h>
#include <winver.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <io.h>
#include <process.h>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumora::fault {

enum class Rule {
  kFails,              // returns the failure value, real function not called
  kFailsAfterRelease,  // a release function: the resource is released, then failure is reported
  kCannotFail,         // documented without a failure (or never failing in a live process)
  kNotIntercepted,     // cannot be wrapped (data, variadic, never returns, setjmp)
};

struct Entry {
  const char* dll;  // lower case; "" for a function resolved at run time
  const char* name;
  Rule rule;
  int id;  // counter slot; -1 when not intercepted
  void* stand_in;
  void** original;  // where the stand-in finds the real function
  bool allocator;   // its failure may surface as E_OUTOFMEMORY from a callback
  const char* note;
};

constexpr int kMaxIds = 256;

// One sweep run: the current sweep from construction to destruction, so the
// stand-ins of a pass count into it and nothing of it outlives the run. What
// the stand-ins call allocates nothing, so that a pass's heap figures are the
// module's alone.
class SweepState {
 public:
  // `table`'s rows with dll "" are what GetProcAddress hands out stand-ins
  // for while armed (or, for a row without one, the real function); every dbghelp.dll the module loads while armed is
  // taken from `quick_dbghelp`: the test dbghelp, which answers at once (the system's takes half a second a dump under
  // Wine and keeps memory of its own between loads).
  SweepState(const std::vector<Entry>& table, std::wstring quick_dbghelp)
      : quick_dbghelp_(std::move(quick_dbghelp)), previous_(CurrentSlot().load()) {
    for (const Entry& entry : table)
      if (entry.dll[0] == '\0') resolvable_.push_back(entry);
    CurrentSlot().store(this);
  }
  ~SweepState() { CurrentSlot().store(previous_); }
  SweepState(const SweepState&) = delete;
  SweepState& operator=(const SweepState&) = delete;

  static SweepState* Current() { return CurrentSlot().load(); }

  // Before a pass: no calls counted, and call `target_call` of the row with
  // id `target_id` the one to fail (-1: none).
  void Reset(int target_id, long target_call) {
    for (long& calls : calls_) calls = 0;
    target_id_ = target_id;
    target_call_ = target_call;
    fired_ = false;
    fired_phase_ = 0;
  }
  // Calls are counted, and the chosen one failed, only while armed.
  void Arm(bool armed) { armed_ = armed; }
  // Which callback the pass is in, for where the failure fell.
  void EnterPhase(int phase) { phase_ = phase; }

  const long* calls() const { return calls_; }
  bool fired() const { return fired_; }
  int fired_phase() const { return fired_phase_; }  // 0 when nothing failed
  int unknown_count() const { return unknown_count_; }
  const char* unknown_name(int i) const { return unknown_names_[i]; }

  // Counts a call of row `id`; true when it is the one to fail.
  bool Fires(int id) {
    if (!armed_) return false;
    const long call = ++calls_[id];
    if (id != target_id_ || call != target_call_) return false;
    fired_ = true;
    fired_phase_ = phase_;
    return true;
  }

  // What GetProcAddress hands the module for `name` (found as `real`): the
  // stand-in of its row, which then calls through to `real`. A name no row
  // describes is kept for the sweep to fail on, and resolved for real.
  FARPROC Resolve(LPCSTR name, FARPROC real) {
    if (!armed_) return real;
    for (const Entry& entry : resolvable_) {
      if (std::strcmp(entry.name, name) != 0) continue;
      if (entry.stand_in == nullptr) return real;  // a row that says why it is not intercepted
      *entry.original = reinterpret_cast<void*>(real);
      return reinterpret_cast<FARPROC>(entry.stand_in);
    }
    if (unknown_count_ < kMaxUnknown) {
      std::strncpy(unknown_names_[unknown_count_], name, sizeof(unknown_names_[0]) - 1);
      ++unknown_count_;
    }
    return real;
  }

  // Where a process started through CreateProcessW goes while this sweep
  // lives: started suspended and handed to `adopt`, which takes it into the
  // sweep (the doctor's own children); one started under the debugger is left
  // as asked. Null: every process is started as asked.
  using Adopt = void (*)(const PROCESS_INFORMATION& started);
  void AdoptChildrenWith(Adopt adopt) { adopt_ = adopt; }
  Adopt adopt() const { return adopt_; }

  // The quick dbghelp in place of any dbghelp.dll asked for while armed.
  LPCWSTR QuickDbgHelpFor(LPCWSTR path) const {
    static const wchar_t kTail[] = L"\\dbghelp.dll";
    const size_t tail = sizeof(kTail) / sizeof(kTail[0]) - 1;
    const size_t length = path != nullptr ? std::wcslen(path) : 0;
    if (armed_ && !quick_dbghelp_.empty() && length >= tail && _wcsicmp(path + length - tail, kTail) == 0)
      return quick_dbghelp_.c_str();
    return path;
  }

 private:
  static constexpr int kMaxUnknown = 16;

  static std::atomic<SweepState*>& CurrentSlot() {
    static std::atomic<SweepState*> current{nullptr};
    return current;
  }

  volatile bool armed_ = false;
  long calls_[kMaxIds] = {};
  int target_id_ = -1;
  long target_call_ = 0;
  bool fired_ = false;
  int fired_phase_ = 0;
  int phase_ = 0;
  std::vector<Entry> resolvable_;
  const std::wstring quick_dbghelp_;
  char unknown_names_[kMaxUnknown][64] = {};
  int unknown_count_ = 0;
  Adopt adopt_ = nullptr;
  SweepState* const previous_;  // weak
};

// Counts a call of row `id` in the current sweep; true when it is the one to
// fail. False, and nothing counted, when no sweep runs.
inline bool Fires(int id) {
  SweepState* const sweep = SweepState::Current();
  return sweep != nullptr && sweep->Fires(id);
}

// What one function's row says, in the one slot of its stand-in: the real
// function, and how the stand-in fails.
template <typename Pointer, typename R>
struct Slot {
  Pointer original = nullptr;
  R failure{};
  DWORD error = 0;
  int errno_value = 0;  // the C runtime's only: the Windows API reports through GetLastError alone
  bool after_release = false;
};

template <int Id, typename Function>
struct Interceptor;

// Windows API (__stdcall).
template <int Id, typename R, typename... A>
struct Interceptor<Id, R(WINAPI*)(A...)> {
  using Pointer = R(WINAPI*)(A...);
  static Slot<Pointer, R>& slot() {
    static Slot<Pointer, R> one;
    return one;
  }
  // The failure of the row, a release made first where the rule says so.
  static R Fail(A... arguments) {
    if (slot().after_release) slot().original(arguments...);
    ::SetLastError(slot().error);
    return slot().failure;
  }
  static R WINAPI StandIn(A... arguments) {
    if (Fires(Id)) return Fail(arguments...);
    return slot().original(arguments...);
  }
};

// C runtime (__cdecl); failure also sets errno.
template <int Id, typename R, typename... A>
struct Interceptor<Id, R (*)(A...)> {
  using Pointer = R (*)(A...);
  static Slot<Pointer, R>& slot() {
    static Slot<Pointer, R> one;
    return one;
  }
  static R Fail(A... arguments) {
    if (slot().after_release) slot().original(arguments...);
    errno = slot().errno_value;
    ::SetLastError(slot().error);
    return slot().failure;
  }
  static R StandIn(A... arguments) {
    if (Fires(Id)) return Fail(arguments...);
    return slot().original(arguments...);
  }
};

// A row whose stand-in is `stand_in`, of the function's own type.
template <int Id, typename Function, typename Value>
Entry MakeEntryWith(Function stand_in, const char* dll, const char* name, Rule rule, Value failure, DWORD error,
                    bool allocator, int errno_value = 0) {
  static_assert(Id < kMaxIds, "more stand-ins than counters");
  auto& slot = Interceptor<Id, Function>::slot();
  slot.failure = failure;
  slot.error = error;
  slot.errno_value = errno_value;
  slot.after_release = rule == Rule::kFailsAfterRelease;
  return Entry{dll,       name, rule, Id, reinterpret_cast<void*>(stand_in), reinterpret_cast<void**>(&slot.original),
               allocator, ""};
}

template <int Id, typename Function, typename Value>
Entry MakeEntry(const char* dll, const char* name, Rule rule, Value failure, DWORD error, bool allocator,
                int errno_value = 0) {
  return MakeEntryWith<Id, Function>(&Interceptor<Id, Function>::StandIn, dll, name, rule, failure, error, allocator,
                                     errno_value);
}

inline Entry Plain(const char* dll, const char* name, Rule rule, const char* note) {
  return Entry{dll, name, rule, -1, nullptr, nullptr, false, note};
}

// Some functions need more than failing: GetProcAddress hands out stand-ins
// for what the module resolves at run time, and the library loads send
// every dbghelp.dll to the quick one. They find the real function and fail
// through their own Interceptor slot, like every other row.
constexpr int kGetProcAddressId = kMaxIds - 1;
constexpr int kLoadLibraryExWId = kMaxIds - 2;
constexpr int kLoadLibraryWId = kMaxIds - 3;
constexpr int kCreateProcessWId = kMaxIds - 4;
constexpr int kCreateProcessAsUserWId = kMaxIds - 5;
using GetProcAddressStand = Interceptor<kGetProcAddressId, decltype(&::GetProcAddress)>;
using LoadLibraryWStand = Interceptor<kLoadLibraryWId, decltype(&::LoadLibraryW)>;
using LoadLibraryExWStand = Interceptor<kLoadLibraryExWId, decltype(&::LoadLibraryExW)>;

inline FARPROC WINAPI ResolvingGetProcAddress(HMODULE module, LPCSTR name) {
  if (Fires(kGetProcAddressId)) return GetProcAddressStand::Fail(module, name);
  const FARPROC real = GetProcAddressStand::slot().original(module, name);
  SweepState* const sweep = SweepState::Current();
  if (real == nullptr || IS_INTRESOURCE(name) || sweep == nullptr) return real;
  return sweep->Resolve(name, real);
}

inline LPCWSTR QuickDbgHelpFor(LPCWSTR path) {
  const SweepState* const sweep = SweepState::Current();
  return sweep != nullptr ? sweep->QuickDbgHelpFor(path) : path;
}

inline HMODULE WINAPI RedirectingLoadLibraryW(LPCWSTR path) {
  if (Fires(kLoadLibraryWId)) return LoadLibraryWStand::Fail(path);
  return LoadLibraryWStand::slot().original(QuickDbgHelpFor(path));
}

// Failing as a missing file, not as refused flags (the row's error): that
// case has a test of its own, and here it would only make the same load
// again.
inline HMODULE WINAPI RedirectingLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  if (Fires(kLoadLibraryExWId)) return LoadLibraryExWStand::Fail(path, file, flags);
  return LoadLibraryExWStand::slot().original(QuickDbgHelpFor(path), file, flags);
}

using CreateProcessWStand = Interceptor<kCreateProcessWId, decltype(&::CreateProcessW)>;

// A start, as asked where no sweep takes children in or the process is to
// be debugged; otherwise suspended, handed to the sweep, then let go as
// asked. `start(flags)` makes the real call with those creation flags.
template <typename Start>
BOOL StartAdopted(DWORD flags, LPPROCESS_INFORMATION started, Start start) {
  const SweepState* const sweep = SweepState::Current();
  const SweepState::Adopt adopt = sweep != nullptr ? sweep->adopt() : nullptr;
  if (adopt == nullptr || (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) != 0) return start(flags);
  if (!start(flags | CREATE_SUSPENDED)) return FALSE;
  adopt(*started);
  if ((flags & CREATE_SUSPENDED) == 0) ::ResumeThread(started->hThread);
  return TRUE;
}

inline BOOL WINAPI AdoptingCreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process,
                                          LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                          LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started) {
  if (Fires(kCreateProcessWId))
    return CreateProcessWStand::Fail(application, command_line, process, thread, inherit, flags, environment, directory,
                                     startup, started);
  return StartAdopted(flags, started, [&](DWORD as) {
    return CreateProcessWStand::slot().original(application, command_line, process, thread, inherit, as, environment,
                                                directory, startup, started);
  });
}

// The doctor's worker is started with a token of its own: taken in the same
// way.
using CreateProcessAsUserWStand = Interceptor<kCreateProcessAsUserWId, decltype(&::CreateProcessAsUserW)>;

inline BOOL WINAPI AdoptingCreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                                LPSECURITY_ATTRIBUTES process, LPSECURITY_ATTRIBUTES thread,
                                                BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                                                LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started) {
  if (Fires(kCreateProcessAsUserWId))
    return CreateProcessAsUserWStand::Fail(token, application, command_line, process, thread, inherit, flags,
                                           environment, directory, startup, started);
  return StartAdopted(flags, started, [&](DWORD as) {
    return CreateProcessAsUserWStand::slot().original(token, application, command_line, process, thread, inherit, as,
                                                      environment, directory, startup, started);
  });
}

// The five are handed to the import table untyped: their types are held to
// the SDK's here (and by MakeEntryWith's parameter).
static_assert(std::is_same_v<decltype(&ResolvingGetProcAddress), decltype(&::GetProcAddress)>);
static_assert(std::is_same_v<decltype(&RedirectingLoadLibraryW), decltype(&::LoadLibraryW)>);
static_assert(std::is_same_v<decltype(&RedirectingLoadLibraryExW), decltype(&::LoadLibraryExW)>);
static_assert(std::is_same_v<decltype(&AdoptingCreateProcessW), decltype(&::CreateProcessW)>);
static_assert(std::is_same_v<decltype(&AdoptingCreateProcessAsUserW), decltype(&::CreateProcessAsUserW)>);

#define LUMORA_ROW(dll, fn, rule, value, error, allocator) \
  MakeEntry<__COUNTER__, decltype(&::fn)>(dll, #fn, rule, value, error, allocator)
#define LUMORA_FAILS(dll, fn, value, error) LUMORA_ROW(dll, fn, Rule::kFails, value, error, false)
#define LUMORA_RELEASES(dll, fn, value, error) LUMORA_ROW(dll, fn, Rule::kFailsAfterRelease, value, error, false)
#define LUMORA_ALLOCATES(dll, fn, value, error) LUMORA_ROW(dll, fn, Rule::kFails, value, error, true)
#define LUMORA_CRT_ALLOCATES(fn)                                                                                   \
  MakeEntry<__COUNTER__, decltype(&::fn)>("msvcrt.dll", #fn, Rule::kFails, nullptr, ERROR_NOT_ENOUGH_MEMORY, true, \
                                          ENOMEM)
#define LUMORA_CRT_FAILS(fn, value, errno_value) \
  MakeEntry<__COUNTER__, decltype(&::fn)>("msvcrt.dll", #fn, Rule::kFails, value, 0, false, errno_value)
#define LUMORA_CANNOT_FAIL(dll, fn, note) Plain(dll, #fn, Rule::kCannotFail, note)
#define LUMORA_NOT_INTERCEPTED(dll, fn, note) Plain(dll, #fn, Rule::kNotIntercepted, note)

inline std::vector<Entry> BuildTable() {
  constexpr const char* k32 = "kernel32.dll";
  constexpr const char* adv = "advapi32.dll";
  constexpr const char* crt = "msvcrt.dll";
  const HANDLE invalid = INVALID_HANDLE_VALUE;
  const HANDLE null_handle = nullptr;
  std::vector<Entry> table = {
      // kernel32: handles and objects
      LUMORA_FAILS(k32, CreateToolhelp32Snapshot, invalid, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, Process32FirstW, FALSE, ERROR_NO_MORE_FILES),
      LUMORA_FAILS(k32, Process32NextW, FALSE, ERROR_NO_MORE_FILES),
      LUMORA_FAILS(k32, OpenMutexW, null_handle, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, OpenFileMappingW, null_handle, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, MapViewOfFile, static_cast<LPVOID>(nullptr), ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_RELEASES(k32, UnmapViewOfFile, FALSE, ERROR_INVALID_ADDRESS),
      LUMORA_RELEASES(k32, CloseHandle, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, CreateFileW, invalid, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetFileInformationByHandle, FALSE, ERROR_INVALID_FUNCTION),
      // Windows 7 refuses the 128-bit identity class this way.
      LUMORA_FAILS(k32, GetFileInformationByHandleEx, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, SetFilePointerEx, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, SetEndOfFile, FALSE, ERROR_DISK_FULL),
      LUMORA_FAILS(k32, OpenProcess, null_handle, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, ReadProcessMemory, FALSE, ERROR_PARTIAL_COPY),
      LUMORA_FAILS(k32, QueryFullProcessImageNameW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetProcessId, 0ul, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, GetThreadId, 0ul, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, ProcessIdToSessionId, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, DuplicateHandle, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetHandleInformation, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, CreateEventA, null_handle, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, CreateSemaphoreA, null_handle, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, SetEvent, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, ResetEvent, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, ReleaseSemaphore, FALSE, ERROR_TOO_MANY_POSTS),
      LUMORA_FAILS(k32, WaitForSingleObject, WAIT_FAILED, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, WaitForMultipleObjects, WAIT_FAILED, ERROR_INVALID_HANDLE),
      // kernel32: modules, paths, memory
      MakeEntryWith<kLoadLibraryWId, decltype(&::LoadLibraryW)>(&RedirectingLoadLibraryW, k32, "LoadLibraryW",
                                                                Rule::kFails, static_cast<HMODULE>(nullptr),
                                                                ERROR_MOD_NOT_FOUND, false),
      MakeEntryWith<kLoadLibraryExWId, decltype(&::LoadLibraryExW)>(&RedirectingLoadLibraryExW, k32, "LoadLibraryExW",
                                                                    Rule::kFails, static_cast<HMODULE>(nullptr),
                                                                    ERROR_MOD_NOT_FOUND, false),
      LUMORA_FAILS(k32, LoadLibraryA, static_cast<HMODULE>(nullptr), ERROR_MOD_NOT_FOUND),
      LUMORA_RELEASES(k32, FreeLibrary, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, GetModuleHandleA, static_cast<HMODULE>(nullptr), ERROR_MOD_NOT_FOUND),
      LUMORA_FAILS(k32, GetModuleHandleW, static_cast<HMODULE>(nullptr), ERROR_MOD_NOT_FOUND),
      LUMORA_FAILS(k32, GetModuleHandleExW, FALSE, ERROR_MOD_NOT_FOUND),
      LUMORA_FAILS(k32, GetModuleFileNameW, 0ul, ERROR_INSUFFICIENT_BUFFER),
      LUMORA_FAILS(k32, GetSystemDirectoryW, 0u, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, GetSystemWow64DirectoryW, 0u, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, GetTempPathW, 0ul, ERROR_ENVVAR_NOT_FOUND),
      LUMORA_ALLOCATES(k32, HeapAlloc, static_cast<LPVOID>(nullptr), ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_RELEASES(k32, HeapFree, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_CANNOT_FAIL(k32, LocalFree, "fails only for a block it did not hand out; its result is not read"),
      LUMORA_FAILS(k32, VirtualProtect, FALSE, ERROR_INVALID_ADDRESS),
      LUMORA_FAILS(k32, VirtualQuery, static_cast<SIZE_T>(0), ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, MultiByteToWideChar, 0, ERROR_NO_UNICODE_TRANSLATION),
      LUMORA_FAILS(k32, WideCharToMultiByte, 0, ERROR_NO_UNICODE_TRANSLATION),
      LUMORA_FAILS(k32, AddVectoredExceptionHandler, static_cast<PVOID>(nullptr), ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, RemoveVectoredExceptionHandler, 0ul, ERROR_INVALID_PARAMETER),
      // kernel32: threads (the runtime's thread support)
      LUMORA_FAILS(k32, TlsAlloc, TLS_OUT_OF_INDEXES, ERROR_NO_MORE_ITEMS),
      LUMORA_FAILS(k32, TlsGetValue, static_cast<LPVOID>(nullptr), ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, TlsSetValue, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, TlsFree, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, GetThreadContext, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SetThreadContext, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SuspendThread, static_cast<DWORD>(-1), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, ResumeThread, static_cast<DWORD>(-1), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetThreadPriority, THREAD_PRIORITY_ERROR_RETURN, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SetThreadPriority, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetProcessAffinityMask, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SetProcessAffinityMask, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_CANNOT_FAIL(k32, GetCurrentProcess, "a pseudo handle"),
      LUMORA_CANNOT_FAIL(k32, GetCurrentProcessId, "no failure"),
      LUMORA_CANNOT_FAIL(k32, GetCurrentThread, "a pseudo handle"),
      LUMORA_CANNOT_FAIL(k32, GetCurrentThreadId, "no failure"),
      LUMORA_CANNOT_FAIL(k32, GetProcessHeap, "the process heap lives as long as the process"),
      LUMORA_CANNOT_FAIL(k32, GetLastError, "no failure"),
      LUMORA_CANNOT_FAIL(k32, SetLastError, "no result"),
      LUMORA_CANNOT_FAIL(k32, GetLocalTime, "no result"),
      LUMORA_CANNOT_FAIL(k32, GetSystemTimeAsFileTime, "no result"),
      LUMORA_CANNOT_FAIL(k32, GetTickCount64, "no failure"),
      LUMORA_CANNOT_FAIL(k32, OutputDebugStringA, "no result"),
      LUMORA_CANNOT_FAIL(k32, OutputDebugStringW, "no result"),
      LUMORA_CANNOT_FAIL(k32, IsDebuggerPresent, "no failure"),
      LUMORA_CANNOT_FAIL(k32, IsDBCSLeadByteEx, "no failure"),
      LUMORA_CANNOT_FAIL(k32, Sleep, "no result"),
      LUMORA_CANNOT_FAIL(k32, InitializeSRWLock, "no result"),
      LUMORA_CANNOT_FAIL(k32, AcquireSRWLockExclusive, "no result"),
      LUMORA_CANNOT_FAIL(k32, ReleaseSRWLockExclusive, "no result"),
      LUMORA_CANNOT_FAIL(k32, InitializeCriticalSection, "no result"),
      LUMORA_CANNOT_FAIL(k32, DeleteCriticalSection, "no result"),
      LUMORA_CANNOT_FAIL(k32, EnterCriticalSection, "no result"),
      LUMORA_CANNOT_FAIL(k32, LeaveCriticalSection, "no result"),
      LUMORA_CANNOT_FAIL(k32, TryEnterCriticalSection, "FALSE means busy, not failed"),
      LUMORA_NOT_INTERCEPTED(k32, RaiseException, "never returns to its caller"),
      MakeEntryWith<kGetProcAddressId, decltype(&::GetProcAddress)>(&ResolvingGetProcAddress, k32, "GetProcAddress",
                                                                    Rule::kFails, static_cast<FARPROC>(nullptr),
                                                                    ERROR_PROC_NOT_FOUND, false),
      // advapi32
      LUMORA_FAILS(adv, RegOpenKeyExW, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, RegQueryValueExW, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_RELEASES(adv, RegCloseKey, static_cast<LONG>(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE),
      LUMORA_FAILS(adv, RegOpenCurrentUser, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, OpenProcessToken, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, OpenThreadToken, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, GetTokenInformation, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, IsValidSid, FALSE, ERROR_INVALID_SID),
      LUMORA_FAILS(adv, EqualSid, FALSE, ERROR_INVALID_SID),
      LUMORA_CANNOT_FAIL(adv, GetSidSubAuthorityCount, "undefined only for an invalid SID, ruled out by IsValidSid"),
      LUMORA_CANNOT_FAIL(adv, GetSidSubAuthority, "undefined only for an invalid SID or index, both checked first"),
      LUMORA_FAILS(adv, ImpersonateLoggedOnUser, FALSE, ERROR_ACCESS_DENIED),
      // The dump file's own access list, and its owner on a second crash.
      LUMORA_ALLOCATES(adv, ConvertSidToStringSidW, FALSE, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_ALLOCATES(adv, ConvertStringSecurityDescriptorToSecurityDescriptorW, FALSE, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(adv, GetSecurityInfo, static_cast<DWORD>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      // A failed revert would leave this sweep's own thread impersonating:
      // the revert is made, and its failure reported.
      LUMORA_RELEASES(adv, RevertToSelf, FALSE, ERROR_ACCESS_DENIED),
      // shlwapi
      LUMORA_FAILS("shlwapi.dll", PathFileExistsW, FALSE, ERROR_FILE_NOT_FOUND),
      // msvcrt: allocation and the runtime's own input and output
      LUMORA_CRT_ALLOCATES(malloc),
      LUMORA_CRT_ALLOCATES(calloc),
      LUMORA_CRT_ALLOCATES(realloc),
      LUMORA_CRT_ALLOCATES(_strdup),
      LUMORA_CRT_FAILS(setlocale, static_cast<char*>(nullptr), EINVAL),
      LUMORA_CRT_FAILS(_beginthreadex, static_cast<uintptr_t>(0), EAGAIN),
      LUMORA_CRT_FAILS(fputc, EOF, EIO),
      LUMORA_CRT_FAILS(fputs, EOF, EIO),
      LUMORA_CRT_FAILS(fputwc, static_cast<wint_t>(WEOF), EIO),
      LUMORA_CRT_FAILS(fwrite, static_cast<size_t>(0), EIO),
      LUMORA_CRT_FAILS(_read, -1, EBADF),
      LUMORA_CRT_FAILS(_close, -1, EBADF),
      LUMORA_CANNOT_FAIL(crt, free, "no result"),
      LUMORA_CANNOT_FAIL(crt, memchr, "no failure"),
      LUMORA_CANNOT_FAIL(crt, memcmp, "no failure"),
      LUMORA_CANNOT_FAIL(crt, memcpy, "no failure"),
      LUMORA_CANNOT_FAIL(crt, memmove, "no failure"),
      LUMORA_CANNOT_FAIL(crt, memset, "no failure"),
      LUMORA_CANNOT_FAIL(crt, strchr, "no failure"),
      LUMORA_CANNOT_FAIL(crt, strcmp, "no failure"),
      LUMORA_CANNOT_FAIL(crt, strncmp, "no failure"),
      LUMORA_CANNOT_FAIL(crt, strlen, "no failure"),
      LUMORA_CANNOT_FAIL(crt, wcslen, "no failure"),
      LUMORA_CANNOT_FAIL(crt, _wcsicmp, "no failure"),
      LUMORA_CANNOT_FAIL(crt, atoi, "no failure"),
      LUMORA_CANNOT_FAIL(crt, _ultoa, "no failure"),
      LUMORA_CANNOT_FAIL(crt, strerror, "no failure"),
      LUMORA_CANNOT_FAIL(crt, localeconv, "no failure"),
      LUMORA_CANNOT_FAIL(crt, _errno, "no failure"),
      LUMORA_CANNOT_FAIL(crt, _lock, "no result"),
      LUMORA_CANNOT_FAIL(crt, _unlock, "no result"),
      LUMORA_CANNOT_FAIL(crt, _initterm, "no result"),
      LUMORA_NOT_INTERCEPTED(crt, __mb_cur_max, "data, not a function"),
      LUMORA_NOT_INTERCEPTED(crt, _iob, "data, not a function"),
      LUMORA_NOT_INTERCEPTED(crt, printf, "variadic: cannot be forwarded"),
      LUMORA_NOT_INTERCEPTED(crt, fprintf, "variadic: cannot be forwarded"),
      LUMORA_NOT_INTERCEPTED(crt, fwprintf, "variadic: cannot be forwarded"),
      LUMORA_NOT_INTERCEPTED(crt, vfprintf, "the runtime's fatal-error message only"),
      LUMORA_NOT_INTERCEPTED(crt, _setjmp3, "a wrapper would return from its own frame"),
      LUMORA_NOT_INTERCEPTED(crt, longjmp, "never returns"),
      LUMORA_NOT_INTERCEPTED(crt, abort, "never returns"),
      LUMORA_NOT_INTERCEPTED(crt, exit, "never returns"),
      LUMORA_NOT_INTERCEPTED(crt, _amsg_exit, "never returns"),
      LUMORA_NOT_INTERCEPTED(crt, _endthreadex, "never returns"),
      // Resolved at run time through GetProcAddress.
      LUMORA_FAILS("", MiniDumpWriteDump, FALSE, ERROR_WRITE_FAULT),
      LUMORA_FAILS("", NtQueryInformationProcess, static_cast<NTSTATUS>(0xC0000022L), ERROR_ACCESS_DENIED),
      LUMORA_FAILS("", GetFileVersionInfoSizeW, 0ul, ERROR_RESOURCE_TYPE_NOT_FOUND),
      LUMORA_FAILS("", GetFileVersionInfoW, FALSE, ERROR_RESOURCE_TYPE_NOT_FOUND),
      LUMORA_FAILS("", VerQueryValueW, FALSE, ERROR_RESOURCE_TYPE_NOT_FOUND),
      // The system's random source, for dump names nobody can know.
      LUMORA_FAILS("", BCryptGenRandom, static_cast<NTSTATUS>(0xC0000001L), ERROR_GEN_FAILURE),
      // Only looked up, never called: its presence says whether the loader
      // knows the safe-search flags. The failing look-up is GetProcAddress's.
      LUMORA_FAILS("", AddDllDirectory, static_cast<DLL_DIRECTORY_COOKIE>(nullptr), ERROR_INVALID_PARAMETER),
      // Not in the SDK's headers: its type as ntdll exports it.
      MakeEntry<__COUNTER__, NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG)>(
          "", "NtQueryKey", Rule::kFails, static_cast<NTSTATUS>(0xC0000022L), ERROR_ACCESS_DENIED, false),
      // What only the doctor imports (its checks, the simulated crash under
      // the debugger, WER's host played, its report).
      LUMORA_FAILS(adv, CheckTokenMembership, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, ConvertStringSidToSidW, FALSE, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(adv, GetAce, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(adv, GetNamedSecurityInfoW, static_cast<DWORD>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, LookupAccountSidW, FALSE, ERROR_NONE_MAPPED),
      LUMORA_FAILS(adv, OpenSCManagerW, static_cast<SC_HANDLE>(nullptr), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, OpenServiceW, static_cast<SC_HANDLE>(nullptr), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, QueryServiceConfigW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_RELEASES(adv, CloseServiceHandle, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(adv, RegCreateKeyExW, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, RegEnumValueW, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, RegOverridePredefKey, static_cast<LONG>(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED),
      MakeEntryWith<kCreateProcessWId, decltype(&::CreateProcessW)>(&AdoptingCreateProcessW, k32, "CreateProcessW",
                                                                    Rule::kFails, FALSE, ERROR_ACCESS_DENIED, false),
      MakeEntryWith<kCreateProcessAsUserWId, decltype(&::CreateProcessAsUserW)>(
          &AdoptingCreateProcessAsUserW, adv, "CreateProcessAsUserW", Rule::kFails, FALSE, ERROR_ACCESS_DENIED, false),
      // The worker's token, its pipe and its answer.
      LUMORA_FAILS(adv, CreateRestrictedToken, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, DuplicateTokenEx, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, SetTokenInformation, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(adv, CreateWellKnownSid, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, CreatePipe, FALSE, ERROR_NO_SYSTEM_RESOURCES),
      LUMORA_FAILS(k32, PeekNamedPipe, FALSE, ERROR_BROKEN_PIPE),
      LUMORA_FAILS(k32, SetStdHandle, FALSE, ERROR_INVALID_HANDLE),
      // Who may write, the saved settings and the reporter's own lines.
      LUMORA_FAILS(adv, GetSecurityDescriptorDacl, FALSE, ERROR_INVALID_SECURITY_DESCR),
      LUMORA_FAILS(adv, GetSecurityDescriptorOwner, FALSE, ERROR_INVALID_SECURITY_DESCR),
      LUMORA_CANNOT_FAIL(adv, GetLengthSid, "no failure for a valid SID, the only kind it is given"),
      LUMORA_CANNOT_FAIL(adv, GetSidIdentifierAuthority, "a pointer into a valid SID"),
      LUMORA_FAILS(adv, GetUserNameW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetComputerNameW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetEnvironmentVariableW, static_cast<DWORD>(0), ERROR_ENVVAR_NOT_FOUND),
      LUMORA_FAILS(k32, FlushFileBuffers, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SetFilePointer, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER),
      LUMORA_CANNOT_FAIL(k32, FlushInstructionCache, "the test build's import hooks only, on its own code"),
      LUMORA_CANNOT_FAIL("msvcrt.dll", _stricmp, "no failure"),
      LUMORA_CANNOT_FAIL("msvcrt.dll", islower, "no failure"),
      LUMORA_CANNOT_FAIL("msvcrt.dll", isspace, "no failure"),
      LUMORA_CANNOT_FAIL("msvcrt.dll", isupper, "no failure"),
      LUMORA_CANNOT_FAIL("msvcrt.dll", wcstoul, "no failure: an out-of-range text gives ULONG_MAX, which is checked"),
      LUMORA_FAILS(k32, OpenThread, null_handle, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, WaitForDebugEvent, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, ContinueDebugEvent, FALSE, ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, TerminateProcess, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetExitCodeProcess, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, VirtualQueryEx, static_cast<SIZE_T>(0), ERROR_INVALID_PARAMETER),
      LUMORA_FAILS(k32, IsWow64Process, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, CreateEventW, null_handle, ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_FAILS(k32, CreateMutexW, null_handle, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, SetHandleInformation, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, CreateDirectoryW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, DeleteFileW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, RemoveDirectoryW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, FindFirstFileW, invalid, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, FindNextFileW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_RELEASES(k32, FindClose, FALSE, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, GetFileAttributesW, INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetFileSize, INVALID_FILE_SIZE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetFileSizeEx, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetFullPathNameW, 0ul, ERROR_FILENAME_EXCED_RANGE),
      LUMORA_FAILS(k32, GetDiskFreeSpaceExW, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, ReadFile, FALSE, ERROR_READ_FAULT),
      LUMORA_FAILS(k32, WriteFile, FALSE, ERROR_DISK_FULL),
      LUMORA_FAILS(k32, SetFileInformationByHandle, FALSE, ERROR_ACCESS_DENIED),
      LUMORA_FAILS(k32, GetStdHandle, invalid, ERROR_INVALID_HANDLE),
      LUMORA_FAILS(k32, FormatMessageA, 0ul, ERROR_MR_MID_NOT_FOUND),
      LUMORA_FAILS(k32, FormatMessageW, 0ul, ERROR_MR_MID_NOT_FOUND),
      LUMORA_FAILS("shell32.dll", CommandLineToArgvW, static_cast<LPWSTR*>(nullptr), ERROR_NOT_ENOUGH_MEMORY),
      LUMORA_CRT_FAILS(_onexit, static_cast<_onexit_t>(nullptr), ENOMEM),
      LUMORA_CANNOT_FAIL(k32, GetCommandLineW, "the process's own command line"),
      LUMORA_CANNOT_FAIL(k32, GetStartupInfoA, "no result"),
      LUMORA_CANNOT_FAIL(k32, SetUnhandledExceptionFilter, "answers the filter before; no failure"),
      LUMORA_CANNOT_FAIL("ntdll.dll", RtlGetVersion, "documented to return STATUS_SUCCESS"),
      LUMORA_NOT_INTERCEPTED(k32, ExitProcess, "never returns"),
      LUMORA_NOT_INTERCEPTED(crt, __initenv, "data, not a function"),
      LUMORA_NOT_INTERCEPTED(crt, __getmainargs, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, __p__acmdln, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, __p__commode, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, __p__fmode, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, __set_app_type, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, __setusermatherr, "the runtime's start, before the program's own code"),
      LUMORA_NOT_INTERCEPTED(crt, signal, "asked by the runtime's own exception filter only"),
      LUMORA_NOT_INTERCEPTED(crt, _cexit, "the runtime's end of the program"),
      // The module's callbacks, looked up by the doctor to play WER's host
      // with: the module's code, which its own sweep covers.
      LUMORA_NOT_INTERCEPTED("", OutOfProcessExceptionEventCallback, "the module's own code"),
      LUMORA_NOT_INTERCEPTED("", OutOfProcessExceptionEventSignatureCallback, "the module's own code"),
      LUMORA_NOT_INTERCEPTED("", OutOfProcessExceptionEventDebuggerLaunchCallback, "the module's own code"),
  };
  return table;
}

}  // namespace lumora::fault
