// The claim decision against real processes: puppets under suite and other
// image names, real installer mutexes, a real process list.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_ownership.h"
#include "common/scoped_resource.h"
#include "callbacks/crash_state_block.h"
#include "common/process_snapshot.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "common/own_module.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

// OpenMutexW as the library calls it.
struct MutexCall {
  DWORD access;
  BOOL inherit;
  std::wstring name;
};

// Records the library's OpenMutexW calls and passes them on to the real one,
// or, with `error` set, fails them with it: for errors Wine cannot produce
// for a named mutex (access denied, ...).
class MutexRecorder {
 public:
  explicit MutexRecorder(DWORD error = ERROR_SUCCESS)
      : error(error), hook_(ThisModule(), [this](DWORD access, BOOL inherit, LPCWSTR name) -> HANDLE {
          calls.push_back({access, inherit, name ? name : L""});
          if (this->error == ERROR_SUCCESS) return hook_.original()(access, inherit, name);
          ::SetLastError(this->error);
          return nullptr;
        }) {}
  bool installed() const { return hook_.installed(); }

  DWORD error;
  std::vector<MutexCall> calls;

 private:
  ScopedImportHook<&::OpenMutexW> hook_;
};

struct Puppet {
  std::wstring image_name;
  std::wstring arguments;
};

// Starts each puppet from a folder of its own under `dir` (names that differ
// only in case are one file to the file system) and waits until all are
// ready.
std::vector<std::unique_ptr<ChildProcess>> StartAll(const ScratchDir& dir, const std::vector<Puppet>& puppets) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const Puppet& puppet : puppets) {
    auto child = std::make_unique<ChildProcess>();
    const std::wstring folder = dir.Make(std::to_wstring(children.size()));
    const std::wstring image = folder + L"\\" + puppet.image_name;
    if (!CopyFileTo(BinPath(L"puppet.exe"), image)) return {};
    if (!child->Start(image, puppet.arguments + L" --wait")) return {};
    children.push_back(std::move(child));
  }
  return children;
}

TEST(SuiteCrashClaim, MatchesTheSevenNamesOverTheirWholeLengthIgnoringOnlyAsciiCase) {
  struct Case {
    const wchar_t* image_name;
    BOOL claimed;
  };
  const Case cases[] = {
      {L"tavi.exe", TRUE},
      {L"TAVI.EXE", TRUE},
      {L"Tavi.exe", TRUE},
      {L"drell.exe", TRUE},
      {L"gelm.exe", TRUE},
      {L"GeLm.ExE", TRUE},
      {L"redorad.exe", TRUE},
      {L"dezeravezozi.exe", TRUE},
      {L"rodezodu.exe", TRUE},
      {L"dodaredad+.exe", TRUE},
      {L"DODAREDAD+.EXE", TRUE},
      // A shorter beginning of a row, a row with more after it, a row with
      // something before it, a near name.
      {L"tavi.ex", FALSE},
      {L"gelm.exe2", FALSE},
      {L"gelm.exe.exe", FALSE},
      {L"xtavi.exe", FALSE},
      {L"dodaredad.exe", FALSE},
      {L"other.exe", FALSE},
      // Capital I with dot above folds to "i" under some case rules; the
      // comparison folds A-Z only.
      {L"tav\u0130.exe", FALSE},
  };
  ScratchDir dir;
  std::vector<Puppet> puppets;
  for (const Case& c : cases) puppets.push_back({c.image_name, L""});
  const auto children = StartAll(dir, puppets);
  ASSERT_EQ(puppets.size(), children.size()) << Win32Error("ChildProcess::Start");

  MutexRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  for (size_t i = 0; i < puppets.size(); ++i) {
    const Case& c = cases[i];
    const DWORD pid = children[i]->pid();
    std::wstring seen;
    ASSERT_TRUE(GetProcessImageName(pid, seen)) << host_play::Narrow(c.image_name);
    ASSERT_EQ(std::wstring(c.image_name), seen);

    recorder.calls.clear();
    EXPECT_EQ(c.claimed, IsSuiteCrash(pid)) << host_play::Narrow(c.image_name);
    // A name that matches needs no mutex; one that does not is asked about
    // its installer mutex exactly once.
    if (c.claimed) {
      EXPECT_TRUE(recorder.calls.empty()) << host_play::Narrow(c.image_name);
    } else {
      ASSERT_EQ(1u, recorder.calls.size()) << host_play::Narrow(c.image_name);
      EXPECT_EQ(std::to_wstring(pid) + L"installer", recorder.calls[0].name);
    }
  }
  EXPECT_FALSE(InstallerCrashFlag);
}

TEST(SuiteCrashClaim, ProcessThatLeftTheListIsNotClaimedAndNoMutexIsOpened) {
  ScratchDir dir;
  const DWORD pid = IdOfEndedProcess(dir, L"setup.exe");
  ASSERT_NE(0u, pid);
  std::wstring name = L"unchanged";
  ASSERT_FALSE(GetProcessImageName(pid, name));
  EXPECT_EQ(L"unchanged", name);

  // Even an installer mutex under that id is not looked at.
  const std::wstring mutex_name = std::to_wstring(pid) + L"installer";
  const ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  ASSERT_TRUE(mutex) << Win32Error("CreateMutexW");

  MutexRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  EXPECT_FALSE(IsSuiteCrash(pid));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(InstallerCrashFlag);
}

TEST(SuiteCrashClaim, InstallerMutexOfTheProcessItselfClaimsIt) {
  ScratchDir dir;
  // The second puppet runs under the same name without a mutex; the third
  // holds a mutex named for itself, not for the second.
  const auto children = StartAll(dir, {{L"setup.exe", L"--mutex"}, {L"setup.exe", L""}, {L"other.exe", L"--mutex"}});
  ASSERT_EQ(3u, children.size()) << Win32Error("ChildProcess::Start");

  MutexRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  EXPECT_FALSE(IsSuiteCrash(children[1]->pid()));
  EXPECT_FALSE(InstallerCrashFlag);

  recorder.calls.clear();
  EXPECT_TRUE(IsSuiteCrash(children[0]->pid()));
  EXPECT_TRUE(InstallerCrashFlag);
  ASSERT_EQ(1u, recorder.calls.size());
  EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE), recorder.calls[0].access);
  EXPECT_FALSE(recorder.calls[0].inherit);
  EXPECT_EQ(std::to_wstring(children[0]->pid()) + L"installer", recorder.calls[0].name);

  EXPECT_TRUE(IsSuiteCrash(children[2]->pid()));
}

TEST(SuiteCrashClaim, MutexThatCannotBeOpenedForAnyReasonButNotFoundCountsAsRunning) {
  struct Case {
    DWORD error;
    BOOL claimed;
    bool flag_after;
  };
  // In order: the flag is only ever set, so "not found" comes first.
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, FALSE, false}, {ERROR_ACCESS_DENIED, TRUE, true},   {ERROR_INVALID_HANDLE, TRUE, true},
      {ERROR_PATH_NOT_FOUND, TRUE, true},   {ERROR_FILE_NOT_FOUND, FALSE, true},
  };
  ScratchDir dir;
  const auto children = StartAll(dir, {{L"setup.exe", L""}});
  ASSERT_EQ(1u, children.size()) << Win32Error("ChildProcess::Start");

  MutexRecorder recorder;
  ASSERT_TRUE(recorder.installed());
  for (const Case& c : cases) {
    recorder.error = c.error;
    recorder.calls.clear();
    EXPECT_EQ(c.claimed, IsSuiteCrash(children[0]->pid())) << c.error;
    EXPECT_EQ(c.flag_after, InstallerCrashFlag) << c.error;
    EXPECT_EQ(1u, recorder.calls.size()) << c.error;
  }
}

TEST(InstallerCrashFlag, IsOnlyEverSetAndKeptForLaterDecisions) {
  ScratchDir dir;
  const auto children = StartAll(dir, {{L"tavi.exe", L""}, {L"other.exe", L""}, {L"setup.exe", L"--mutex"}});
  ASSERT_EQ(3u, children.size()) << Win32Error("ChildProcess::Start");
  const DWORD ended = IdOfEndedProcess(dir, L"gone.exe");
  ASSERT_NE(0u, ended);
  const DWORD tavi = children[0]->pid();
  const DWORD other = children[1]->pid();
  const DWORD installer = children[2]->pid();

  struct Step {
    DWORD pid;
    BOOL claimed;
    bool flag_after;
  };
  const Step steps[] = {
      {tavi, TRUE, false},  {other, FALSE, false}, {ended, FALSE, false}, {installer, TRUE, true},
      {other, FALSE, true}, {tavi, TRUE, true},    {ended, FALSE, true},  {installer, TRUE, true},
  };
  EXPECT_FALSE(InstallerCrashFlag);
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    EXPECT_EQ(steps[i].claimed, IsSuiteCrash(steps[i].pid)) << "step " << i;
    EXPECT_EQ(steps[i].flag_after, InstallerCrashFlag) << "step " << i;
  }
}

TEST(InstallerMutexName, IsThePlainUnsignedIdFollowedByInstaller) {
  struct Case {
    DWORD pid;
    const wchar_t* name;
  };
  const Case cases[] = {
      {812, L"812installer"},
      {0, L"0installer"},
      {1000, L"1000installer"},
      {0x80000000u, L"2147483648installer"},
      {0xFFFFFFFFu, L"4294967295installer"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::wstring(c.name), InstallerMutexName(c.pid)) << c.pid;
}

TEST(ProcessImageName, IsTheBareFileNameOfTheProcess) {
  ScratchDir dir;
  const auto children = StartAll(dir, {{L"Drell.Exe", L""}});
  ASSERT_EQ(1u, children.size()) << Win32Error("ChildProcess::Start");
  std::wstring name = L"previous";
  ASSERT_TRUE(GetProcessImageName(children[0]->pid(), name));
  EXPECT_EQ(L"Drell.Exe", name);

  const std::wstring own = GetRunningProgramPath();
  ASSERT_TRUE(GetProcessImageName(::GetCurrentProcessId(), name));
  EXPECT_EQ(own.substr(own.find_last_of(L'\\') + 1), name);
}

TEST(ProcessSnapshot, WithoutASnapshotNoProcessIsFoundOrClaimed) {
  ScratchDir dir;
  const auto children = StartAll(dir, {{L"tavi.exe", L""}, {L"setup.exe", L"--mutex"}});
  ASSERT_EQ(2u, children.size()) << Win32Error("ChildProcess::Start");
  // A failing snapshot cannot be produced for real: intercept it. Each case
  // runs `body` with its one call failing; false when it could not hook it.
  struct Case {
    const char* function;
    std::function<bool(const std::function<void()>& body)> failing;
  };
  const Case cases[] = {
      {"CreateToolhelp32Snapshot",
       [](const std::function<void()>& body) {
         ScopedImportHook<&::CreateToolhelp32Snapshot> hook(ThisModule(), [](DWORD, DWORD) {
           ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
           return INVALID_HANDLE_VALUE;
         });
         if (hook.installed()) body();
         return hook.installed();
       }},
      {"Process32FirstW",
       [](const std::function<void()>& body) {
         ScopedImportHook<&::Process32FirstW> hook(ThisModule(), [](HANDLE, LPPROCESSENTRY32W) -> BOOL {
           ::SetLastError(ERROR_NO_MORE_FILES);
           return FALSE;
         });
         if (hook.installed()) body();
         return hook.installed();
       }},
  };
  for (const Case& c : cases) {
    const size_t handles_before = CountOwnHandles();
    const bool hooked = c.failing([&] {
      MutexRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      for (const auto& child : children) {
        std::wstring name = L"unchanged";
        EXPECT_FALSE(GetProcessImageName(child->pid(), name)) << c.function;
        EXPECT_EQ(L"unchanged", name) << c.function;
        EXPECT_FALSE(IsSuiteCrash(child->pid())) << c.function;
        EXPECT_EQ(0u, GetParentProcessId(child->pid())) << c.function;
      }
      EXPECT_TRUE(recorder.calls.empty()) << c.function;
    });
    ASSERT_TRUE(hooked) << c.function;
    EXPECT_EQ(handles_before, CountOwnHandles()) << c.function;
  }
  EXPECT_FALSE(InstallerCrashFlag);
}

// Process id 0 is no process Wine lists, but nothing in a snapshot forbids
// it: the intercepted walk lists the real processes and one more with id 0,
// first or after the last real one.
struct ZeroIdEntry {
  const wchar_t* image_name;
  bool first;
};

// The intercepted walk: the real entries, with the one of id 0 first or
// after the last.
class WalkWithZeroId {
 public:
  explicit WalkWithZeroId(const ZeroIdEntry& zero)
      : zero_(zero),
        first_(ThisModule(),
               [this](HANDLE snapshot, LPPROCESSENTRY32W entry) -> BOOL {
                 zero_given_ = false;
                 real_walk_started_ = !zero_.first;
                 if (zero_.first) return GiveZeroIdEntry(entry);
                 return first_.original()(snapshot, entry);
               }),
        next_(ThisModule(), [this](HANDLE snapshot, LPPROCESSENTRY32W entry) -> BOOL {
          if (!real_walk_started_) {
            real_walk_started_ = true;
            return first_.original()(snapshot, entry);
          }
          if (next_.original()(snapshot, entry)) return TRUE;
          if (zero_given_) return FALSE;
          return GiveZeroIdEntry(entry);
        }) {}
  bool installed() const { return first_.installed() && next_.installed(); }

 private:
  BOOL GiveZeroIdEntry(LPPROCESSENTRY32W entry) {
    const DWORD size = entry->dwSize;
    *entry = PROCESSENTRY32W{};
    entry->dwSize = size;
    entry->cntThreads = 1;
    for (size_t i = 0; zero_.image_name[i] != L'\0' && i + 1 < MAX_PATH; ++i) entry->szExeFile[i] = zero_.image_name[i];
    zero_given_ = true;
    return TRUE;
  }

  ZeroIdEntry zero_;
  bool zero_given_ = false;
  bool real_walk_started_ = false;
  ScopedImportHook<&::Process32FirstW> first_;
  ScopedImportHook<&::Process32NextW> next_;
};

TEST(SuiteCrashClaim, ProcessIdZeroIsAskedAboutLikeAnyOther) {
  struct Case {
    ZeroIdEntry entry;
    bool installer_mutex;
    BOOL claimed;
    bool flag_after;
  };
  // In order: the installer flag is only ever set.
  const Case cases[] = {
      {{L"tavi.exe", true}, false, TRUE, false},
      {{L"tavi.exe", false}, false, TRUE, false},
      {{L"other.exe", false}, false, FALSE, false},
      {{L"setup.exe", true}, true, TRUE, true},
  };
  // The first named object a process opens leaves the system holding the
  // folder of such names open for the process; that handle is not ours.
  { const ScopedHandle first_named_object(::CreateMutexW(nullptr, FALSE, L"0installer")); }
  const size_t handles_before = CountOwnHandles();
  for (const Case& c : cases) {
    const std::string label =
        host_play::Narrow(c.entry.image_name) + (c.entry.first ? " listed first" : " listed last");
    ScopedHandle mutex;
    if (c.installer_mutex) {
      mutex.reset(::CreateMutexW(nullptr, FALSE, L"0installer"));
      ASSERT_TRUE(mutex) << Win32Error("CreateMutexW");
    }
    {
      WalkWithZeroId walk(c.entry);
      ASSERT_TRUE(walk.installed());
      std::wstring name;
      EXPECT_TRUE(GetProcessImageName(0, name)) << label;
      EXPECT_EQ(c.entry.image_name, name) << label;
      MutexRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      EXPECT_EQ(c.claimed, IsSuiteCrash(0)) << label;
      EXPECT_EQ(c.flag_after, InstallerCrashFlag) << label;
      // A suite name is claimed without a look at any mutex.
      if (std::wstring(c.entry.image_name) == L"tavi.exe") {
        EXPECT_TRUE(recorder.calls.empty()) << label;
      } else {
        ASSERT_EQ(1u, recorder.calls.size()) << label;
        EXPECT_EQ(L"0installer", recorder.calls[0].name) << label;
      }
    }
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

TEST(SuiteCrashClaim, LeavesNoHandleOpenOnAnyPath) {
  ScratchDir dir;
  const auto children = StartAll(dir, {{L"gelm.exe", L""}, {L"other.exe", L""}, {L"setup.exe", L"--mutex"}});
  ASSERT_EQ(3u, children.size()) << Win32Error("ChildProcess::Start");
  const DWORD ended = IdOfEndedProcess(dir, L"gone.exe");
  ASSERT_NE(0u, ended);

  const size_t before = CountOwnHandles();
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(IsSuiteCrash(children[0]->pid()));
    EXPECT_FALSE(IsSuiteCrash(children[1]->pid()));
    EXPECT_TRUE(IsSuiteCrash(children[2]->pid()));
    EXPECT_FALSE(IsSuiteCrash(ended));
    EXPECT_EQ(::GetCurrentProcessId(), GetParentProcessId(children[0]->pid()));
  }
  {
    MutexRecorder denied(ERROR_ACCESS_DENIED);
    ASSERT_TRUE(denied.installed());
    EXPECT_TRUE(IsSuiteCrash(children[1]->pid()));
  }
  EXPECT_EQ(before, CountOwnHandles());
}

}  // namespace
}  // namespace lumora::test
