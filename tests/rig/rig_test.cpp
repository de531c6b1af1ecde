// The test rig itself: what later tests rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/scoped_resource.h"
#include "support/case_as_child.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"
#include "support/win32_error.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

// Calls through the import table afresh (a compiler may keep one load of an
// import slot across calls within one function).
__declspec(noinline) DWORD OpenMutexError(const wchar_t* name) {
  const ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name));
  return mutex ? ERROR_SUCCESS : ::GetLastError();
}

TEST(ImportHook, RedirectsOneImportForItsScopeOnly) {
  {
    ScopedImportHook<&::OpenMutexW> hook(ThisModule(), [](DWORD, BOOL, LPCWSTR) -> HANDLE {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    });
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenMutexError(L"lumora-no-such-mutex"));
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-no-such-mutex"));
}

// The typed form: the lambda holds the state, the type is the SDK's, the
// real function stays reachable, and hooks of one function nest.
TEST(ScopedImportHook, KeepsItsStateInTheLambdaNestsAndEndsWithItsScope) {
  std::vector<std::wstring> outer_names;
  std::vector<std::wstring> inner_names;
  {
    ScopedImportHook<&::OpenMutexW> outer(ThisModule(), [&](DWORD access, BOOL inherit, LPCWSTR name) -> HANDLE {
      outer_names.push_back(name);
      return outer.original()(access, inherit, name);
    });
    ASSERT_TRUE(outer.installed());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-outer"));
    {
      // Denies names of its own, passes the others on to the outer hook.
      ScopedImportHook<&::OpenMutexW> inner(ThisModule(), [&](DWORD access, BOOL inherit, LPCWSTR name) -> HANDLE {
        inner_names.push_back(name);
        if (std::wstring(name) != L"lumora-inner") return inner.original()(access, inherit, name);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      });
      ASSERT_TRUE(inner.installed());
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenMutexError(L"lumora-inner"));
      EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-through"));
      EXPECT_EQ(outer.real(), inner.real()) << "both lead to the real function";
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-outer-again"));
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenMutexError(L"lumora-unhooked"));
  EXPECT_EQ(outer_names, (std::vector<std::wstring>{L"lumora-outer", L"lumora-through", L"lumora-outer-again"}));
  EXPECT_EQ(inner_names, (std::vector<std::wstring>{L"lumora-inner", L"lumora-through"}));

  // A module that does not import the function gets no hook.
  ScopedImportHook<&::OpenMutexW> absent(::GetModuleHandleW(L"ntdll.dll"), [](DWORD, BOOL, LPCWSTR) -> HANDLE {
    ADD_FAILURE() << "called through a hook that was never installed";
    return nullptr;
  });
  EXPECT_FALSE(absent.installed());
}

TEST(ChildProcess, PuppetUnderAnotherNameCreatesItsInstallerMutex) {
  ScratchDir dir;
  const std::wstring image = dir.Join(L"setup.exe");
  ASSERT_TRUE(CopyFileTo(BinPath(L"puppet.exe"), image));
  ChildProcess child;
  ASSERT_TRUE(child.Start(image, L"--mutex --wait")) << Win32Error("ChildProcess::Start");
  const std::wstring name = std::to_wstring(child.pid()) + L"installer";
  const ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_TRUE(mutex) << Win32Error("OpenMutexW");
}

// A C runtime function, of the default calling convention rather than
// WINAPI's, through the same typed form.
__declspec(noinline) unsigned long ParsedNumber(const wchar_t* text) { return std::wcstoul(text, nullptr, 10); }
// Through the import entry, each time (a compiler may drop a block it can see
// is freed unused).
__declspec(noinline) void* TakeBlock(size_t size) {
  void* volatile block = std::malloc(size);
  return block;
}

TEST(ScopedImportHook, TakesCRuntimeFunctionsOfTheDefaultConvention) {
  std::vector<std::wstring> seen;
  {
    ScopedImportHook<&::wcstoul> hook(ThisModule(), [&](const wchar_t* text, wchar_t** end, int base) {
      seen.push_back(text);
      return hook.original()(text, end, base) + 1;
    });
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(42ul, ParsedNumber(L"41"));
  }
  EXPECT_EQ(41ul, ParsedNumber(L"41"));
  EXPECT_EQ(seen, std::vector<std::wstring>{L"41"});

  // One that MinGW declares with an explicit __cdecl, which GCC will not take
  // as a template argument's type.
  std::vector<size_t> sizes;
  {
    ScopedImportHook<&::malloc> hook(ThisModule(), [&](size_t size) {
      if (size == 4242) sizes.push_back(size);
      return hook.original()(size);
    });
    ASSERT_TRUE(hook.installed());
    void* block = TakeBlock(4242);
    EXPECT_NE(nullptr, block);
    std::free(block);
  }
  std::free(TakeBlock(4242));
  EXPECT_EQ(sizes, std::vector<size_t>{4242});
}

constexpr wchar_t kCrashingParentRole[] = L"crashing-parent";

// Run again as its own child, the case starts a puppet that waits for ever,
// prints the puppet's id and crashes; the job of the crashed test process
// ends the puppet.
TEST(ChildProcess, PuppetOfATestProcessThatCrashesEndsWithIt) {
  if (PlaysRole(kCrashingParentRole)) {
    ScratchDir dir;
    static ChildProcess puppet;  // never destroyed: the crash comes first
    ASSERT_TRUE(puppet.Start(PuppetAs(dir, L"tavi.exe"), L"--wait"));
    host_play::WriteOutputLine(L"puppet=" + std::to_wstring(puppet.pid()));
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return;
  }
  ScratchDir dir;
  const ChainRun run = RunCaseAsChild(kCrashingParentRole, dir);
  ASSERT_NE(0u, run.pid) << "the test process did not start";
  ASSERT_EQ(3u, run.exit_code) << "the crash fails the case with exit code 3\n" << run.Transcript();

  const DWORD pid = std::wcstoul(run.Report().One(L"puppet").c_str(), nullptr, 10);
  ASSERT_NE(0u, pid) << "the crashed test process started no puppet";
  const ScopedHandle puppet(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!puppet) return;  // ended, and its id already gone
  const DWORD waited = ::WaitForSingleObject(puppet.get(), 10000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(puppet.get(), 1);
  EXPECT_EQ(WAIT_OBJECT_0, waited) << "the puppet " << pid << " outlived the test process that started it";
}

// GoogleTest starts a watcher thread for each thread that first records a
// trace or a result, a skip included; at the very end of a case it is still
// starting when the case is over. The process must not end before that
// thread has: under Wine such an exit now and then died of a Unix
// segmentation fault after its case had passed. The test program's main
// says when it ends with threads of its own still running.
TEST(TestProcess, EndsOnlyOnceEveryOtherThreadOfItsOwnHasEnded) {
  const struct {
    const wchar_t* role;
    const char* label;
  } cases[] = {
      {L"skipping", "a case that skips at its end"},
      {L"tracing", "a case that traces at its end"},
  };
  for (const auto& c : cases) {
    if (!PlaysRole(c.role)) continue;
    host_play::WriteOutputLine(std::wstring(L"role=") + c.role);
    if (std::wstring(c.role) == L"skipping") GTEST_SKIP() << "the inner part skips";
    SCOPED_TRACE("the inner part traces");
    return;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const ChainRun run = RunCaseAsChild(c.role, dir);
    // Not the transcript: a skipped child's banner in this case's output
    // would make CTest count this case as skipped.
    EXPECT_EQ(0u, run.exit_code);
    EXPECT_EQ(c.role, run.Report().One(L"role")) << "the inner part did not run";
    std::wstring running;
    EXPECT_FALSE(run.Find(L"the test process ends with ", &running)) << host_play::Narrow(running);
  }
}

// What programs print around their facts (GoogleTest's banner and filter
// note, a stand-in's narration) must not become facts, and a value keeps
// every '=' after the first.
TEST(ProbeReport, KeepsEveryFactInOrderAndLeavesOutLinesThatAreNone) {
  const ProbeReport report = ProbeReport::FromText(
      "pid=12\r\n"
      "[==========] Running 1 test from 1 test suite.\n"
      "Note: Google Test filter = Suite.Case\n"
      "[WER host] started x=1\n"
      "mapping=4 0 name=with=equals\n"
      "=no key\n"
      "empty=\n"
      "mapping=second\n"
      "place=Z\xC3\xBCrich\n"
      "last=no line break");
  const std::vector<ProbeReport::Fact> expected = {{L"pid", L"12"},
                                                   {L"mapping", L"4 0 name=with=equals"},
                                                   {L"empty", L""},
                                                   {L"mapping", L"second"},
                                                   {L"place", L"Z\u00FCrich"},
                                                   {L"last", L"no line break"}};
  EXPECT_EQ(expected, report.facts());
  EXPECT_EQ((std::vector<std::wstring>{L"4 0 name=with=equals", L"second"}), report.All(L"mapping"));
  EXPECT_EQ(L"12", report.One(L"pid"));
  EXPECT_TRUE(report.Has(L"empty"));
  EXPECT_FALSE(report.Has(L"missing"));
  // A key given twice or never has no one value, and says so.
  EXPECT_EQ(L"<mapping given 2 times>", report.One(L"mapping"));
  EXPECT_EQ(L"<missing given 0 times>", report.One(L"missing"));

  const std::vector<ProbeReport> records =
      ProbeReport::RecordsFromText("call=1 type=0x2 result=1\nnarration without a fact\nevent=path path=C:\\dump\n");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(L"0x2", records[0].One(L"type"));
  EXPECT_EQ(L"C:\\dump", records[1].One(L"path"));
  EXPECT_FALSE(records[1].Has(L"call"));
}

TEST(CrashedProcess, StopsAtTheRealAccessViolation) {
  {
    host_play::DebuggedCrash crash;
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

std::vector<ScopedHandle> OpenEvents(int count) {
  std::vector<ScopedHandle> events;
  for (int i = 0; i < count; ++i) {
    ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) break;
    events.push_back(std::move(event));
  }
  return events;
}

// Closes every event but the last, which is kept (in front).
void CloseAllButLast(std::vector<ScopedHandle>& events) { events.erase(events.begin(), events.end() - 1); }

// The probe stops a margin past the highest value it has seen: a handle
// above a long run of closed ones, and one far above every value in use
// that a count had met while the values below were taken, still count.
TEST(CountOwnHandles, FindsHandlesAboveRunsOfClosedValues) {
  const size_t base = CountOwnHandles();
  // Never counted while open: 599 closed values lie below the survivor.
  std::vector<ScopedHandle> events = OpenEvents(600);
  ASSERT_EQ(600u, events.size()) << Win32Error("CreateEventW");
  CloseAllButLast(events);
  EXPECT_EQ(base + 1, CountOwnHandles());
  events.clear();
  EXPECT_EQ(base, CountOwnHandles());

  // Counted while open, then 2,999 closed below the survivor: far more
  // than the margin.
  events = OpenEvents(3000);
  ASSERT_EQ(3000u, events.size()) << Win32Error("CreateEventW");
  EXPECT_EQ(base + 3000, CountOwnHandles());
  CloseAllButLast(events);
  EXPECT_EQ(base + 1, CountOwnHandles());
  events.clear();
  EXPECT_EQ(base, CountOwnHandles());
}

}  // namespace
}  // namespace lumora::test
