// Allocation-free replacements for the parts of the statically linked GCC
// runtime that would otherwise run on winpthreads (see runtime_support.h):
//
//  - the C++ ABI's per-thread exception state (__cxa_get_globals), which
//    the runtime keeps in emulated TLS: its first use on a thread mallocs
//    and aborts if that fails (here: fixed records, each found through one
//    TLS slot of the module's);
//  - the guards of function-local statics (__cxa_guard_*), whose lazily
//    created mutex throws from inside the guard when malloc fails, which
//    terminates;
//  - the four pthread calls that the unwinder and the emergency exception
//    arena make (pthread_once and a plain mutex), whose winpthreads versions
//    allocate records that a null check never guards and that are never
//    freed for threads winpthreads did not create.
//
// Defining these in the DLL's own objects keeps the linker from pulling the
// runtime's versions, and with them winpthreads, out of the archives.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "exports/runtime_support.h"

namespace {

// The C++ ABI's __cxa_eh_globals on x86: the chain of exceptions being
// handled and the count of those thrown but not yet caught.
struct ExceptionGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

struct ThreadRecord {
  volatile LONG owner;    // thread id; 0 while free (no thread has id 0)
  volatile LONG by_slot;  // 1: found through the TLS slot only, never by id
  ExceptionGlobals globals;
};

// Enough for every thread a WER host runs in the module at once, with a
// wide margin; more threads than this get records from the heap.
constexpr size_t kFixedRecords = 128;
ThreadRecord g_fixed_records[kFixedRecords];

struct HeapRecord {
  ThreadRecord record;
  HeapRecord* next;  // never changes once the record is published
};
HeapRecord* volatile g_heap_records = nullptr;

// Where each thread keeps its record. A thread id is no key for it: a
// thread that ends without detaching (TerminateThread, say, inside a catch
// block) leaves its record claimed under its id, and Windows gives that id
// to a later thread, which would then find the dead thread's exceptions as
// its own. A new thread's slot starts empty. Without a slot (none could be
// had at load) records are found by thread id as the fallback.
DWORD g_slot = TLS_OUT_OF_INDEXES;

// Only the owning thread ever writes its own id into a record and only it
// clears it, so a thread that finds its id in a record owns that record.
// With `include_slot_records` false, records kept in a slot are skipped.
ThreadRecord* FindRecord(LONG thread_id, bool include_slot_records) noexcept {
  for (ThreadRecord& record : g_fixed_records) {
    if (record.owner == thread_id && (include_slot_records || record.by_slot == 0)) return &record;
  }
  for (HeapRecord* heap = g_heap_records; heap != nullptr; heap = heap->next) {
    if (heap->record.owner == thread_id && (include_slot_records || heap->record.by_slot == 0)) return &heap->record;
  }
  return nullptr;
}

ThreadRecord* ClaimRecord(LONG thread_id) noexcept {
  for (ThreadRecord& record : g_fixed_records) {
    if (::InterlockedCompareExchange(&record.owner, thread_id, 0) == 0) {
      record.by_slot = 0;
      record.globals = ExceptionGlobals{};
      return &record;
    }
  }
  for (HeapRecord* heap = g_heap_records; heap != nullptr; heap = heap->next) {
    if (::InterlockedCompareExchange(&heap->record.owner, thread_id, 0) == 0) {
      heap->record.by_slot = 0;
      heap->record.globals = ExceptionGlobals{};
      return &heap->record;
    }
  }
  auto* heap = static_cast<HeapRecord*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HeapRecord)));
  // Without a record the thread cannot throw at all; every C++ runtime ends
  // the process when its per-thread state cannot be had. Not terminate():
  // its handler would ask for this state again.
  if (heap == nullptr) std::abort();
  heap->record.owner = thread_id;
  HeapRecord* head;
  do {
    head = g_heap_records;
    heap->next = head;
  } while (::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_heap_records), heap, head) != head);
  return &heap->record;
}

ThreadRecord* FindThreadRecord(LONG thread_id) noexcept {
  const DWORD slot = g_slot;
  if (slot == TLS_OUT_OF_INDEXES) return FindRecord(thread_id, false);
  auto* record = static_cast<ThreadRecord*>(::TlsGetValue(slot));
  if (record != nullptr) return record;
  // An empty slot reads as null with ERROR_SUCCESS; anything else is a slot
  // that could not be read, and the id is all there is to go by.
  if (::GetLastError() != ERROR_SUCCESS) return FindRecord(thread_id, true);
  // A record claimed before the slot existed, or one the slot would not take.
  return FindRecord(thread_id, false);
}

ExceptionGlobals* CurrentThreadGlobals() noexcept {
  // The runtime asks for this state while code between a failing call and
  // its GetLastError() throws; that value must come through.
  const DWORD last_error = ::GetLastError();
  const LONG thread_id = static_cast<LONG>(::GetCurrentThreadId());
  ThreadRecord* record = FindThreadRecord(thread_id);
  if (record == nullptr) {
    record = ClaimRecord(thread_id);
    // A slot that does not take the record leaves it found by id.
    if (g_slot != TLS_OUT_OF_INDEXES && ::TlsSetValue(g_slot, record)) record->by_slot = 1;
  }
  ::SetLastError(last_error);
  return &record->globals;
}

// Waiting for another thread that holds a one-time step or a guard: such
// steps are short, so yield first and then sleep.
void Backoff(unsigned& spins) noexcept {
  ::Sleep(spins < 16 ? 0 : 1);
  ++spins;
}

}  // namespace

// libstdc++ frees its emergency arena here; it is otherwise kept until the
// process ends, which for a module that is loaded and unloaded is a leak.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace lumora::runtime {

void ReserveThreadSlot() noexcept { g_slot = ::TlsAlloc(); }

void ReleaseThreadExceptionState() noexcept {
  ThreadRecord* record = FindThreadRecord(static_cast<LONG>(::GetCurrentThreadId()));
  if (record == nullptr) return;
  if (record->by_slot != 0) ::TlsSetValue(g_slot, nullptr);
  record->globals = ExceptionGlobals{};
  record->by_slot = 0;
  ::InterlockedExchange(&record->owner, 0);
}

void ReleaseRuntimeMemory() noexcept {
  __gnu_cxx::__freeres();
  if (g_slot != TLS_OUT_OF_INDEXES) ::TlsFree(g_slot);
  g_slot = TLS_OUT_OF_INDEXES;
  HeapRecord* heap = g_heap_records;
  g_heap_records = nullptr;
  while (heap != nullptr) {
    HeapRecord* next = heap->next;
    ::HeapFree(::GetProcessHeap(), 0, heap);
    heap = next;
  }
}

}  // namespace lumora::runtime

extern "C" {

void* __cxa_get_globals() noexcept { return CurrentThreadGlobals(); }

// The runtime calls this one only after __cxa_get_globals has run on the
// thread, but a record that is missing is claimed rather than trusted.
void* __cxa_get_globals_fast() noexcept { return CurrentThreadGlobals(); }

// A guard is 64 bits. The compiler tests its first byte before calling in,
// so the first word says "done"; the second holds the id of the thread that
// is running the initializer.
int __cxa_guard_acquire(std::int64_t* guard) noexcept {
  auto* words = reinterpret_cast<volatile LONG*>(guard);
  const LONG self = static_cast<LONG>(::GetCurrentThreadId());
  for (unsigned spins = 0;; Backoff(spins)) {
    if (::InterlockedCompareExchange(&words[0], 0, 0) != 0) return 0;
    const LONG owner = ::InterlockedCompareExchange(&words[1], self, 0);
    if (owner == 0) {
      // Another thread may have finished between the two reads.
      if (::InterlockedCompareExchange(&words[0], 0, 0) != 0) {
        ::InterlockedExchange(&words[1], 0);
        return 0;
      }
      return 1;
    }
    // A static whose initializer needs itself can never finish.
    if (owner == self) std::terminate();
  }
}

void __cxa_guard_release(std::int64_t* guard) noexcept {
  auto* words = reinterpret_cast<volatile LONG*>(guard);
  ::InterlockedExchange(&words[0], 1);
  ::InterlockedExchange(&words[1], 0);
}

// The initializer threw: the static stays uninitialized and the next caller
// runs it again.
void __cxa_guard_abort(std::int64_t* guard) noexcept {
  auto* words = reinterpret_cast<volatile LONG*>(guard);
  ::InterlockedExchange(&words[1], 0);
}

// pthread_once_t is a long that starts at 0: 0 not run, 1 running, 2 done.
int pthread_once(long* once, void (*init)(void)) {
  auto* state = reinterpret_cast<volatile LONG*>(once);
  unsigned spins = 0;
  for (;;) {
    const LONG seen = ::InterlockedCompareExchange(state, 1, 0);
    if (seen == 2) return 0;
    if (seen == 0) {
      init();
      ::InterlockedExchange(state, 2);
      return 0;
    }
    Backoff(spins);
  }
}

// pthread_mutex_t is pointer-sized, as is an SRW lock, which needs no
// allocation and cannot fail. A mutex that was initialized statically holds
// the winpthreads initializer (-1) until its first use.
static_assert(sizeof(SRWLOCK) == sizeof(std::intptr_t), "an SRW lock must fit a pthread_mutex_t");
static_assert(sizeof(LONG) == sizeof(std::intptr_t), "32-bit layout");

int pthread_mutex_init(std::intptr_t* mutex, const unsigned* /*attributes*/) {
  ::InitializeSRWLock(reinterpret_cast<PSRWLOCK>(mutex));
  return 0;
}

int pthread_mutex_destroy(std::intptr_t* /*mutex*/) { return 0; }

int pthread_mutex_lock(std::intptr_t* mutex) {
  ::InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(mutex), 0, -1);
  ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(mutex));
  return 0;
}

int pthread_mutex_unlock(std::intptr_t* mutex) {
  ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(mutex));
  return 0;
}

}  // extern "C"
