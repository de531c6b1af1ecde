// Reading another process's command line out of its memory: real puppets,
// some of which have overwritten their own process parameters before they
// wait or crash, as a hostile or broken crashed process may have.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reporter/remote_command_line.h"
#include "support/remote_command_line.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "host_play/debugged_crash.h"

namespace lumora::test {
namespace {

using namespace std::string_literals;

// Zero-filled blocks the library takes from the process heap while a
// ledger is in scope, and whether each went back. Only zero-filled ones:
// a run-time library linked statically allocates through the same import,
// without that flag, for strings and the like.
class HeapLedger {
 public:
  HeapLedger()
      : alloc_(ThisModule(),
               [this](HANDLE heap, DWORD flags, SIZE_T size) -> LPVOID {
                 if ((flags & HEAP_ZERO_MEMORY) == 0) return alloc_.original()(heap, flags, size);
                 if (fail_next_) {
                   fail_next_ = false;
                   sizes_.push_back(size);
                   return nullptr;
                 }
                 LPVOID block = alloc_.original()(heap, flags, size);
                 if (block) {
                   ++taken_;
                   sizes_.push_back(size);
                   outstanding_.insert(block);
                 }
                 return block;
               }),
        free_(ThisModule(), [this](HANDLE heap, DWORD flags, LPVOID block) {
          outstanding_.erase(block);
          return free_.original()(heap, flags, block);
        }) {}
  HeapLedger(const HeapLedger&) = delete;
  HeapLedger& operator=(const HeapLedger&) = delete;

  bool installed() const { return alloc_.installed() && free_.installed(); }
  size_t taken() const { return taken_; }
  size_t outstanding() const { return outstanding_.size(); }
  std::vector<SIZE_T> sizes() const { return sizes_; }

  // The next allocation fails, as a full heap would make it.
  void FailNext() { fail_next_ = true; }

 private:
  // Before the hooks: a hook may be called as soon as it is in.
  bool fail_next_ = false;
  size_t taken_ = 0;
  std::vector<SIZE_T> sizes_;
  std::set<LPVOID> outstanding_;
  ScopedImportHook<&::HeapAlloc> alloc_;
  ScopedImportHook<&::HeapFree> free_;
};

TEST(GetRemoteProcessCommandLine, GivesTheLineExactlyAsTheProcessHoldsIt) {
  ScratchDir scratch(L"lines");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  ASSERT_EQ(std::wstring::npos, tavi.find(L' '));

  struct LineCase {
    const char* label;
    std::wstring line;
  };
  // The puppet stops reading its line at --wait, so whatever follows is
  // there only to be read back.
  const LineCase cases[] = {
      {"quoted program path and two switches", L"\"" + tavi + L"\" /gelm --wait"},
      {"unquoted program path", tavi + L" --wait"},
      {"blanks, tabs and quotes as written", L"\"" + tavi + L"\" --wait  /a\t\t\"b c\"   "},
      {"characters beyond ASCII", L"\"" + tavi + L"\" --wait /Gr\u00f6\u00dfe /\u65e5\u672c\u8a9e \U0001F600"},
      {"a line near the longest a process can be given",
       L"\"" + tavi + L"\" --wait " + std::wstring(32000 - tavi.size() - 10, L'x')},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    ChildProcess child;
    ASSERT_TRUE(child.StartCommandLine(c.line)) << ::GetLastError();
    const size_t handles = CountOwnHandles();
    const std::wstring read = GetRemoteProcessCommandLine(child.pid());
    EXPECT_EQ(handles, CountOwnHandles());
    EXPECT_EQ(c.line.size(), read.size());
    EXPECT_EQ(c.line, read);
  }
}

TEST(GetRemoteProcessCommandLine, KeepsAZeroInsideTheLine) {
  ScratchDir scratch(L"zero");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  // The zero lands on the blank after the program's path.
  const std::wstring head = L"\"" + tavi + L"\"";
  const std::wstring line = head + L" /gelm --corrupt=nul-at:" + std::to_wstring(head.size()) + L" --wait";
  ChildProcess child;
  ASSERT_TRUE(child.StartCommandLine(line));

  std::wstring expected = line;
  expected[head.size()] = L'\0';
  const std::wstring read = GetRemoteProcessCommandLine(child.pid());
  EXPECT_EQ(line.size(), read.size());
  EXPECT_EQ(expected, read);
}

TEST(GetRemoteProcessCommandLine, TakesLengthOverTwoCharacters) {
  ScratchDir scratch(L"length");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  struct LengthCase {
    USHORT length;
    size_t characters;
  };
  const LengthCase cases[] = {{21, 10}, {20, 10}, {3, 1}, {1, 0}, {0, 0}};
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.length);
    const std::wstring line = L"\"" + tavi + L"\" --corrupt=cmdline-length:" + std::to_wstring(c.length) + L" --wait";
    ChildProcess child;
    ASSERT_TRUE(child.StartCommandLine(line));
    const size_t handles = CountOwnHandles();
    EXPECT_EQ(line.substr(0, c.characters), GetRemoteProcessCommandLine(child.pid()));
    EXPECT_EQ(handles, CountOwnHandles());
  }
}

// Crashed puppets whose parameters point where nothing can be read, or
// whose Length runs past the end of what can. Under Wine a read from
// another process succeeds even on freed or inaccessible memory; what it
// refuses is the first 64 KiB, and addresses nothing backs.
TEST(GetRemoteProcessCommandLine, HostileCrashedProcessGivesNothingAndKeepsNothing) {
  ScratchDir scratch(L"hostile");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());

  struct HostileCase {
    const char* label;
    const wchar_t* corruption;
    bool text_buffer_taken;  // the parameters were read: the text's buffer was allocated
  };
  const HostileCase cases[] = {
      {"command line buffer null", L"--corrupt=cmdline-buffer:0", true},
      {"command line buffer in the first page", L"--corrupt=cmdline-buffer:0x1000", true},
      {"command line buffer at the end of the first 64 KiB", L"--corrupt=cmdline-buffer:0xFFF8", true},
      {"process parameters null", L"--corrupt=parameters:0", false},
      {"process parameters in the first page", L"--corrupt=parameters:0x1000", false},
      {"length running past readable memory", L"--corrupt=cmdline-past-end", true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    host_play::DebuggedCrash crashed;
    ASSERT_TRUE(crashed.Start(tavi, std::wstring(c.corruption) + L" --crash"));

    if (std::wcscmp(c.corruption, L"--corrupt=cmdline-past-end") == 0) {
      // The corruption did what it says: the start of the text can be read,
      // its whole length cannot.
      const RemoteCommandLineField field = LocateRemoteCommandLine(crashed.process());
      ASSERT_TRUE(field.found);
      ASSERT_EQ(32, field.length);
      ASSERT_TRUE(ReadableIn(crashed.process(), field.buffer, 8));
      ASSERT_FALSE(ReadableIn(crashed.process(), field.buffer, field.length));
    }

    const size_t handles = CountOwnHandles();
    std::wstring read;
    size_t outstanding = 0;
    size_t taken = 0;
    {
      HeapLedger ledger;
      ASSERT_TRUE(ledger.installed());
      read = GetRemoteProcessCommandLine(crashed.pid());
      outstanding = ledger.outstanding();
      taken = ledger.taken();
    }
    EXPECT_EQ(L"", read);
    EXPECT_EQ(handles, CountOwnHandles());
    EXPECT_EQ(c.text_buffer_taken ? 1u : 0u, taken);
    EXPECT_EQ(0u, outstanding) << "the text buffer was not freed";
  }
}

TEST(GetRemoteProcessCommandLine, OddLengthOverReadableTextOfACrashedProcess) {
  ScratchDir scratch(L"odd");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  host_play::DebuggedCrash crashed;
  ASSERT_TRUE(crashed.Start(tavi, L"--corrupt=cmdline-length:33 --crash"));

  const size_t handles = CountOwnHandles();
  std::wstring read;
  std::vector<SIZE_T> sizes;
  size_t outstanding = 0;
  {
    HeapLedger ledger;
    ASSERT_TRUE(ledger.installed());
    read = GetRemoteProcessCommandLine(crashed.pid());
    sizes = ledger.sizes();
    outstanding = ledger.outstanding();
  }
  EXPECT_EQ((L"\"" + tavi + L"\"").substr(0, 16), read);
  EXPECT_EQ(handles, CountOwnHandles());
  // The 33 bytes and a terminating character.
  EXPECT_EQ(std::vector<SIZE_T>{35}, sizes);
  EXPECT_EQ(0u, outstanding);
}

TEST(GetRemoteProcessCommandLine, ProcessThatHasEndedOrNeverRanGivesNothing) {
  ScratchDir scratch(L"gone");
  // Under Wine an ended process can still be opened for a moment; its
  // memory can no longer be read. 0 and 0xFFFFFFFC are no process's id.
  const DWORD ended = IdOfEndedProcess(scratch, L"tavi.exe");
  ASSERT_NE(0u, ended);
  const DWORD ids[] = {ended, 0, 0xFFFFFFFCu};
  for (DWORD id : ids) {
    SCOPED_TRACE(id);
    const size_t handles = CountOwnHandles();
    const std::wstring read = GetRemoteProcessCommandLine(id);
    EXPECT_EQ(handles, CountOwnHandles());
    EXPECT_EQ(L"", read);
  }
}

// Interceptions of the resolution while in scope: GetProcAddress is counted
// (and can answer with a stand-in for the native query); OpenProcess is
// counted and can be refused.
class ResolutionHooks {
 public:
  ResolutionHooks()
      : resolve_(
            ThisModule(),
            [this](HMODULE module, LPCSTR name) {
              // Names only: an ordinal is a small number, not a pointer.
              if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "NtQueryInformationProcess") == 0) {
                ++resolutions_;
                // Holding the first resolution a moment lets other
                // first callers arrive while it is under way.
                if (slow_) ::Sleep(50);
                if (answer_resolution_) return answer_;
              }
              return resolve_.original()(module, name);
            }),
        open_(ThisModule(), [this](DWORD access, BOOL inherit, DWORD id) -> HANDLE {
          ++opens_;
          open_access_ = access;
          open_inherit_ = inherit;
          if (refuse_open_) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
          }
          return open_.original()(access, inherit, id);
        }) {}
  ResolutionHooks(const ResolutionHooks&) = delete;
  ResolutionHooks& operator=(const ResolutionHooks&) = delete;

  bool installed() const { return resolve_.installed() && open_.installed(); }
  // The native query resolves to `answer` (null: not found) while answering.
  void Answer(FARPROC answer) {
    answer_resolution_ = true;
    answer_ = answer;
  }
  void StopAnswering() { answer_resolution_ = false; }
  void SlowDown() { slow_ = true; }
  void RefuseOpen(bool refuse) { refuse_open_ = refuse; }
  int resolutions() const { return resolutions_; }
  int opens() const { return opens_; }
  DWORD open_access() const { return open_access_; }
  BOOL open_inherit() const { return open_inherit_; }

 private:
  // Before the hooks: a hook may be called as soon as it is in.
  std::atomic<int> resolutions_{0};
  int opens_ = 0;
  DWORD open_access_ = 0;
  BOOL open_inherit_ = TRUE;
  bool refuse_open_ = false;
  FARPROC answer_ = nullptr;
  bool answer_resolution_ = false;
  bool slow_ = false;
  ScopedImportHook<&::GetProcAddress> resolve_;
  ScopedImportHook<&::OpenProcess> open_;
};

TEST(GetRemoteProcessCommandLine, ResolvesTheQueryOnceAndOpensForQueryAndRead) {
  ScratchDir scratch(L"once");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ChildProcess child;
  ASSERT_TRUE(child.Start(tavi, L"/gelm --wait"));
  const std::wstring expected = L"\"" + tavi + L"\" /gelm --wait";

  ResolutionHooks hooks;
  ASSERT_TRUE(hooks.installed());
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(expected, GetRemoteProcessCommandLine(child.pid()));
    EXPECT_EQ(1, hooks.resolutions());
    EXPECT_EQ(call, hooks.opens());
  }
  EXPECT_EQ(static_cast<DWORD>(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ), hooks.open_access());
  EXPECT_FALSE(hooks.open_inherit());
}

TEST(GetRemoteProcessCommandLine, NoQueryInNtdllGivesNothingForGood) {
  ScratchDir scratch(L"noquery");
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"tavi.exe"), L"--wait"));

  ResolutionHooks hooks;
  ASSERT_TRUE(hooks.installed());
  hooks.Answer(nullptr);
  EXPECT_EQ(L"", GetRemoteProcessCommandLine(child.pid()));
  // Were the query to appear later, it would still not be looked for again.
  hooks.StopAnswering();
  EXPECT_EQ(L"", GetRemoteProcessCommandLine(child.pid()));
  EXPECT_EQ(1, hooks.resolutions());
  EXPECT_EQ(0, hooks.opens()) << "the process was opened without a query to ask";
}

TEST(GetRemoteProcessCommandLine, FirstCallsFromManyThreadsResolveOnce) {
  ScratchDir scratch(L"threads");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ChildProcess child;
  ASSERT_TRUE(child.Start(tavi, L"--wait"));
  const std::wstring expected = L"\"" + tavi + L"\" --wait";

  ResolutionHooks hooks;
  ASSERT_TRUE(hooks.installed());
  hooks.SlowDown();

  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::vector<std::wstring> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads leave the gate together, so the first calls overlap.
      ++arrived;
      while (arrived.load() < kThreads) ::SwitchToThread();
      results[i] = GetRemoteProcessCommandLine(child.pid());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, hooks.resolutions());
  for (const std::wstring& result : results) EXPECT_EQ(expected, result);
}

// Stand-ins for the native query, of its SDK type.
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
using NativeQuery = decltype(&::NtQueryInformationProcess);

// Looked up once, before any hook of the resolution: through one, the name
// would lead back to a stand-in.
NativeQuery RealQuery() {
  static const NativeQuery real = reinterpret_cast<NativeQuery>(ExportOf("ntdll.dll", "NtQueryInformationProcess"));
  return real;
}

// Fails, but only after the real query has filled the record: what a
// failure leaves behind must not be used.
NTSTATUS NTAPI DeniedQuery(HANDLE process, PROCESSINFOCLASS information_class, PVOID information, ULONG length,
                           PULONG returned) {
  RealQuery()(process, information_class, information, length, returned);
  return kStatusAccessDenied;
}

// Succeeds, but names a PEB in the first page, where no read can reach.
NTSTATUS NTAPI QueryWithUnreadablePeb(HANDLE, PROCESSINFOCLASS information_class, PVOID information, ULONG length,
                                      PULONG) {
  if (information_class != ProcessBasicInformation || length != 24) return kStatusAccessDenied;
  std::memset(information, 0, length);
  const DWORD peb = 0x1000;
  std::memcpy(static_cast<BYTE*>(information) + 4, &peb, sizeof(peb));
  return 0;
}

struct FailureCase {
  const char* label;
  NativeQuery query;  // the native query's stand-in; null for the real one
  bool refuse_open;
  bool fail_allocation;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// The library resolves the query once per process and keeps it, so each row
// runs in a process of its own, and the stand-in is what it resolves to.
class RemoteCommandLineFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RemoteCommandLineFailure, GivesNothingAndReleasesTheHandle) {
  const FailureCase& c = GetParam();
  ScratchDir scratch(L"failures");
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"tavi.exe"), L"--wait"));
  ASSERT_NE(nullptr, RealQuery()) << "looked up before the hooks";

  ResolutionHooks hooks;
  ASSERT_TRUE(hooks.installed());
  if (c.query != nullptr) hooks.Answer(reinterpret_cast<FARPROC>(reinterpret_cast<void*>(c.query)));
  hooks.RefuseOpen(c.refuse_open);
  const size_t handles = CountOwnHandles();
  std::wstring read;
  size_t outstanding = 0;
  size_t attempts = 0;
  {
    HeapLedger ledger;
    ASSERT_TRUE(ledger.installed());
    if (c.fail_allocation) ledger.FailNext();
    read = GetRemoteProcessCommandLine(child.pid());
    outstanding = ledger.outstanding();
    attempts = ledger.sizes().size();
  }
  EXPECT_EQ(L"", read);
  EXPECT_EQ(handles, CountOwnHandles());
  EXPECT_EQ(0u, outstanding);
  // Only a read that got as far as the parameters asks for the text's buffer.
  EXPECT_EQ(c.fail_allocation ? 1u : 0u, attempts);

  // With the real query kept, the failure leaves nothing behind: once the
  // process may be opened and the heap gives, the line comes back.
  if (c.query == nullptr) {
    hooks.RefuseOpen(false);
    EXPECT_EQ(L"\"" + PuppetAs(scratch, L"tavi.exe") + L"\" --wait", GetRemoteProcessCommandLine(child.pid()));
  }
}

std::string FailureName(const testing::TestParamInfo<FailureCase>& info) {
  const char* names[] = {"OpenRefused", "QueryFails", "PebUnreadable", "NoMemory"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Failures, RemoteCommandLineFailure,
                         testing::Values(FailureCase{"access to the process refused", nullptr, true, false},
                                         FailureCase{"the query fails", &DeniedQuery, false, false},
                                         FailureCase{"the PEB cannot be read", &QueryWithUnreadablePeb, false, false},
                                         FailureCase{"no memory for the text", nullptr, false, true}),
                         FailureName);

}  // namespace
}  // namespace lumora::test
