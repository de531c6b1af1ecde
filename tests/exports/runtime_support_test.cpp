// The C++ runtime's per-thread exception state as the module's own runtime
// support keeps it (runtime_probe.dll is built with it), on real threads.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "support/fresh_module.h"
#include "support/import_hook.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

// The id the probe's runtime is told its threads have.
DWORD g_presented_id = 0;
DWORD WINAPI PresentedThreadId() { return g_presented_id; }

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
  g_presented_id = dead_id;
  ScopedImportHook thread_id(probe.get(), "kernel32.dll", "GetCurrentThreadId", &PresentedThreadId);
  ASSERT_TRUE(thread_id.installed());
  DWORD id = 0;
  ScopedHandle thread(::CreateThread(nullptr, 0, report, nullptr, 0, &id));
  ASSERT_TRUE(thread);
  EXPECT_EQ(0u, ExitCodeOf(thread.get()))
      << "a thread with the dead thread's id " << dead_id << " sees a current exception";
}

}  // namespace
}  // namespace lumora::test
