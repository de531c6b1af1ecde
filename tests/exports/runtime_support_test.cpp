// The C++ runtime's per-thread exception state as the module's own runtime
// support keeps it (runtime_probe.dll is built with it), on real threads.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "support/fresh_module.h"
#include "support/paths.h"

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

  // Threads until one is given the dead thread's id (Windows and Wine hand
  // ids out again); every one of them must start without an exception.
  bool reused = false;
  for (int attempt = 0; attempt < 500 && !reused; ++attempt) {
    DWORD id = 0;
    ScopedHandle thread(::CreateThread(nullptr, 0, report, nullptr, 0, &id));
    ASSERT_TRUE(thread);
    reused = id == dead_id;
    ASSERT_EQ(0u, ExitCodeOf(thread.get()))
        << "thread " << id << (reused ? ", the dead thread's id," : "") << " sees a current exception";
  }
  EXPECT_TRUE(reused) << "no thread got id " << dead_id << " again";
}

}  // namespace
}  // namespace lumora::test
