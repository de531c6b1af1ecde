// The C++ runtime's per-thread exception state as the module's own runtime
// support keeps it (runtime_probe.dll is built with it), on real threads.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "support/fresh_module.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/win32_error.h"

namespace lumora::test {
namespace {

// A thread's exit code, or STILL_ACTIVE when it did not end in time.
DWORD ExitCodeOf(HANDLE thread) {
  DWORD code = STILL_ACTIVE;
  if (::WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0) ::GetExitCodeThread(thread, &code);
  return code;
}

TEST(RuntimeExceptionState, ANewThreadWithTheIdOfOneKilledInsideACatchBlockHasNoCurrentException) {
  FreshModule probe(BinPath(L"runtime_probe.dll"));
  ASSERT_TRUE(probe);
  auto* hold = probe.Export<DWORD WINAPI(LPVOID)>("HoldCaughtException");
  auto* report = probe.Export<DWORD WINAPI(LPVOID)>("ReportCurrentException");
  ASSERT_TRUE(hold != nullptr && report != nullptr);

  // Ended with no chance to detach, while its exception is being handled.
  ScopedHandle caught(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(caught);
  DWORD dead_id = 0;
  {
    ScopedHandle holder(::CreateThread(nullptr, 0, hold, caught.get(), 0, &dead_id));
    ASSERT_TRUE(holder);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(caught.get(), 10000));
    ASSERT_TRUE(::TerminateThread(holder.get(), 1));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(holder.get(), 10000));
  }

  // A new thread that the system gives the dead thread's id. Windows and
  // Wine do hand ids out again, but when is the system's choice (a busy
  // machine may give the id to another process's thread first), so the
  // runtime is shown the dead id through its own GetCurrentThreadId.
  ScopedImportHook<&::GetCurrentThreadId> thread_id(probe.get(), [&] { return dead_id; });
  ASSERT_TRUE(thread_id.installed());
  DWORD id = 0;
  ScopedHandle thread(::CreateThread(nullptr, 0, report, nullptr, 0, &id));
  ASSERT_TRUE(thread);
  EXPECT_EQ(0u, ExitCodeOf(thread.get()))
      << "a thread with the dead thread's id " << dead_id << " sees a current exception";
}

// A thread's exit code; STILL_ACTIVE when it could not start or did not end.
DWORD RunThread(LPTHREAD_START_ROUTINE procedure, LPVOID argument) {
  ScopedHandle thread(::CreateThread(nullptr, 0, procedure, argument, 0, nullptr));
  return thread ? ExitCodeOf(thread.get()) : STILL_ACTIVE;
}

// The runtime looks up the thread's state inside the throw, between a
// failing call and the code that reads its error; the lookup's own calls
// (a slot read sets the last error to 0) must not show there.
TEST(RuntimeExceptionState, ThrowAndCatchKeepTheCallersLastError) {
  FreshModule probe(BinPath(L"runtime_probe.dll"));
  ASSERT_TRUE(probe);
  auto* across = probe.Export<DWORD WINAPI(LPVOID)>("LastErrorAcrossCatch");
  ASSERT_NE(across, nullptr);
  for (const DWORD error : {static_cast<DWORD>(ERROR_ACCESS_DENIED), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)}) {
    // On a fresh thread the throw is what claims the thread's record.
    EXPECT_EQ(error, RunThread(across, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(error)))) << "fresh thread";
  }
}

// Threads one after another, more of them than there are fixed records:
// each gives its record back as it ends, so none comes from the heap.
TEST(RuntimeExceptionState, ThreadsThatEndGiveTheirRecordBack) {
  FreshModule probe(BinPath(L"runtime_probe.dll"));
  ASSERT_TRUE(probe);
  auto* report = probe.Export<DWORD WINAPI(LPVOID)>("ReportCurrentException");
  ASSERT_NE(report, nullptr);
  size_t heap_records = 0;
  ScopedImportHook<&::HeapAlloc> heap(probe.get(), [&](HANDLE heap_handle, DWORD flags, SIZE_T bytes) {
    ++heap_records;
    return heap.original()(heap_handle, flags, bytes);
  });
  ASSERT_TRUE(heap.installed());
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0u, RunThread(report, nullptr)) << "thread " << i << ": " << Win32Error("CreateThread");
  }
  EXPECT_EQ(0u, heap_records) << "records taken from the heap by threads that each ran alone";
}

// The probe's runtime takes one TLS slot at load; the unload gives it back,
// so the next allocation gets the slot that load took.
TEST(RuntimeExceptionState, UnloadFreesTheThreadSlot) {
  const DWORD free_slot = ::TlsAlloc();
  ASSERT_NE(TLS_OUT_OF_INDEXES, free_slot) << Win32Error("TlsAlloc");
  ASSERT_TRUE(::TlsFree(free_slot));
  for (int round = 0; round < 3; ++round) {
    {
      FreshModule probe(BinPath(L"runtime_probe.dll"));
      ASSERT_TRUE(probe);
      // The probe took the lowest free slot: while it is loaded, that one
      // is not handed out.
      const DWORD while_loaded = ::TlsAlloc();
      EXPECT_NE(free_slot, while_loaded);
      ::TlsFree(while_loaded);
    }
    const DWORD after = ::TlsAlloc();
    EXPECT_EQ(free_slot, after) << "round " << round << ": the slot stayed taken after the unload";
    ::TlsFree(after);
  }
}

}  // namespace
}  // namespace lumora::test
