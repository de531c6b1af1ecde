// The test rig itself: what later tests rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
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
    ASSERT_EQ(ERROR_SUCCESS, ::RegGetValueW(sandbox.machine(), L"Software\\Probe", L"v", RRF_RT_REG_SZ, nullptr,
                                            data, &size));
    EXPECT_STREQ(L"machine", data);
  }
  HKEY key = nullptr;
  EXPECT_NE(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Probe", 0, KEY_READ, &key));
}

}  // namespace
}  // namespace lumora::test
