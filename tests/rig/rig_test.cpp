// The test rig itself: what later tests rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

HANDLE WINAPI DeniedOpenMutex(DWORD, BOOL, LPCWSTR) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

// Calls through the import table afresh (a compiler may keep one load of an
// import slot across calls within one function).
__declspec(noinline) DWORD OpenMutexError(const wchar_t* name) {
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, name);
  DWORD error = mutex ? ERROR_SUCCESS : ::GetLastError();
  if (mutex) ::CloseHandle(mutex);
  return error;
}

TEST(ImportHook, RedirectsOneImportForItsScopeOnly) {
  {
    ScopedImportHook hook(ThisModule(), "kernel32.dll", "OpenMutexW", &DeniedOpenMutex);
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenMutexError(L"lumora-no-such-mutex"));
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-no-such-mutex"));
}

TEST(ChildProcess, PuppetUnderAnotherNameCreatesItsInstallerMutex) {
  ScratchDir dir;
  const std::wstring image = dir.Join(L"setup.exe");
  ASSERT_TRUE(CopyFileTo(BinPath(L"puppet.exe"), image));
  ChildProcess child;
  ASSERT_TRUE(child.Start(image, L"--mutex --wait")) << ::GetLastError();
  const std::wstring name = std::to_wstring(child.pid()) + L"installer";
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, mutex);
  if (mutex) ::CloseHandle(mutex);
}

TEST(CrashedProcess, StopsAtTheRealAccessViolation) {
  {
    CrashedProcess crash;
    ASSERT_TRUE(crash.Start(BinPath(L"puppet.exe"), L"--crash"));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), crash.record().ExceptionCode);
    EXPECT_NE(0u, crash.tid());
    EXPECT_EQ(crash.pid(), ::GetProcessId(crash.process()));
    EXPECT_EQ(crash.tid(), ::GetThreadId(crash.thread()));
    EXPECT_EQ(reinterpret_cast<DWORD>(crash.record().ExceptionAddress), crash.context().Eip);
  }
}

TEST(RegistrySandbox, RedirectsBothPredefinedKeysAndCleansUp) {
  {
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    ASSERT_EQ(ERROR_SUCCESS, SetString(HKEY_LOCAL_MACHINE, L"Software\\Probe", L"v", L"machine"));
    wchar_t data[32] = {};
    DWORD size = sizeof(data);
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegGetValueW(sandbox.machine(), L"Software\\Probe", L"v", RRF_RT_REG_SZ, nullptr, data, &size));
    EXPECT_STREQ(L"machine", data);
  }
  HKEY key = nullptr;
  EXPECT_NE(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Probe", 0, KEY_READ, &key));
}

std::vector<HANDLE> OpenEvents(int count) {
  std::vector<HANDLE> events;
  for (int i = 0; i < count; ++i) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) break;
    events.push_back(event);
  }
  return events;
}

void CloseAllButLast(std::vector<HANDLE>& events) {
  for (size_t i = 0; i + 1 < events.size(); ++i) ::CloseHandle(events[i]);
  events.erase(events.begin(), events.end() - 1);
}

// The probe stops a margin past the highest value it has seen: a handle
// above a long run of closed ones, and one far above every value in use
// that a count had met while the values below were taken, still count.
TEST(CountOwnHandles, FindsHandlesAboveRunsOfClosedValues) {
  const size_t base = CountOwnHandles();
  // Never counted while open: 599 closed values lie below the survivor.
  std::vector<HANDLE> events = OpenEvents(600);
  ASSERT_EQ(600u, events.size()) << ::GetLastError();
  CloseAllButLast(events);
  EXPECT_EQ(base + 1, CountOwnHandles());
  ::CloseHandle(events[0]);
  EXPECT_EQ(base, CountOwnHandles());

  // Counted while open, then 2,999 closed below the survivor: far more
  // than the margin.
  events = OpenEvents(3000);
  ASSERT_EQ(3000u, events.size()) << ::GetLastError();
  EXPECT_EQ(base + 3000, CountOwnHandles());
  CloseAllButLast(events);
  EXPECT_EQ(base + 1, CountOwnHandles());
  ::CloseHandle(events[0]);
  EXPECT_EQ(base, CountOwnHandles());
}

}  // namespace
}  // namespace lumora::test
