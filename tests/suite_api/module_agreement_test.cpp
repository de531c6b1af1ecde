// The suite's side and the module's side must meet: the names the header
// creates are the names the library looks for, and a process holding its
// installer mutex through the header is one the library claims.
#include <windows.h>

#include <gtest/gtest.h>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_ownership.h"
#include "callbacks/crash_state_block.h"
#include "lumora/wer_suite.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "host_play/output_line.h"

#include <string>

namespace lumora::test {
namespace {

TEST(SuiteAndModule, BuildTheSameObjectNames) {
  const DWORD pids[] = {0, 4, 812, 65536, 2147483647, 2147483648u, 4294967292u, 4294967295u, ::GetCurrentProcessId()};
  for (DWORD pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(CrashStateBlockName(pid), suite::CrashStateBlockName(pid).c_str());
    EXPECT_EQ(InstallerMutexName(pid), suite::InstallerMutexName(pid).c_str());
  }
}

TEST(SuiteAndModule, ModuleClaimsAProcessWhileItHoldsItsInstallerMutex) {
  // suite_client.exe is none of the suite's executables: only the mutex can
  // make it the suite's. The claims that fail come first, as the library's
  // installer flag never goes back to false.
  const struct {
    const wchar_t* actions;
    BOOL claimed;
  } cases[] = {
      {L"--wait", FALSE},
      {L"--installer --release-installer --wait", FALSE},
      {L"--installer --wait", TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.actions));
    ChildProcess child;
    ASSERT_TRUE(child.Start(BinPath(L"suite_client.exe"), c.actions)) << Win32Error("ChildProcess::Start");
    EXPECT_EQ(c.claimed, IsSuiteCrash(child.pid()));
    EXPECT_EQ(c.claimed != FALSE, InstallerCrashFlag);
  }
}

}  // namespace
}  // namespace lumora::test
