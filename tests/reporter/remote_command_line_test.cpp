// Reading another process's command line out of its memory: real puppets,
// some of which have overwritten their own process parameters before they
// wait or crash, as a hostile or broken crashed process may have.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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
      : alloc_(ThisModule(), "kernel32.dll", "HeapAlloc", &Alloc),
        free_(ThisModule(), "kernel32.dll", "HeapFree", &Free) {
    current_ = this;
  }
  ~HeapLedger() { current_ = nullptr; }

  bool installed() const { return alloc_.installed() && free_.installed(); }
  size_t taken() const { return taken_; }
  size_t outstanding() const { return outstanding_.size(); }
  std::vector<SIZE_T> sizes() const { return sizes_; }

  // The next allocation fails, as a full heap would make it.
  void FailNext() { fail_next_ = true; }

 private:
  // Between a hook's installation and the ledger's registration (and the
  // other way round at the end) calls go straight to the system.
  static LPVOID WINAPI Alloc(HANDLE heap, DWORD flags, SIZE_T size) {
    HeapLedger* self = current_;
    if (self == nullptr)
      return reinterpret_cast<decltype(&Alloc)>(ExportOf("kernel32.dll", "HeapAlloc"))(heap, flags, size);
    if ((flags & HEAP_ZERO_MEMORY) == 0) return self->alloc_.original<decltype(Alloc)>()(heap, flags, size);
    if (self->fail_next_) {
      self->fail_next_ = false;
      self->sizes_.push_back(size);
      return nullptr;
    }
    LPVOID block = self->alloc_.original<decltype(Alloc)>()(heap, flags, size);
    if (block) {
      ++self->taken_;
      self->sizes_.push_back(size);
      self->outstanding_.insert(block);
    }
    return block;
  }
  static BOOL WINAPI Free(HANDLE heap, DWORD flags, LPVOID block) {
    HeapLedger* self = current_;
    if (self == nullptr)
      return reinterpret_cast<decltype(&Free)>(ExportOf("kernel32.dll", "HeapFree"))(heap, flags, block);
    self->outstanding_.erase(block);
    return self->free_.original<decltype(Free)>()(heap, flags, block);
  }

  static inline HeapLedger* current_ = nullptr;
  ScopedImportHook alloc_;
  ScopedImportHook free_;
  bool fail_next_ = false;
  size_t taken_ = 0;
  std::vector<SIZE_T> sizes_;
  std::set<LPVOID> outstanding_;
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

// Interceptions of the resolution: GetProcAddress is counted (and can
// answer with a stand-in for the native query); OpenProcess is counted and
// can be refused.
int g_resolutions = 0;
int g_opens = 0;
DWORD g_open_access = 0;
BOOL g_open_inherit = TRUE;
bool g_refuse_open = false;
FARPROC g_resolution_answer = nullptr;
bool g_answer_resolution = false;
bool g_slow_resolution = false;
ScopedImportHook* g_resolve_hook = nullptr;
ScopedImportHook* g_open_hook = nullptr;

FARPROC WINAPI CountingGetProcAddress(HMODULE module, LPCSTR name) {
  // Names only: an ordinal is a small number, not a pointer.
  if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "NtQueryInformationProcess") == 0) {
    ++g_resolutions;
    // Holding the first resolution a moment lets other first callers
    // arrive while it is under way.
    if (g_slow_resolution) ::Sleep(50);
    if (g_answer_resolution) return g_resolution_answer;
  }
  return g_resolve_hook->original<decltype(CountingGetProcAddress)>()(module, name);
}

HANDLE WINAPI CountingOpenProcess(DWORD access, BOOL inherit, DWORD id) {
  ++g_opens;
  g_open_access = access;
  g_open_inherit = inherit;
  if (g_refuse_open) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return g_open_hook->original<decltype(CountingOpenProcess)>()(access, inherit, id);
}

TEST(GetRemoteProcessCommandLine, ResolvesTheQueryOnceAndOpensForQueryAndRead) {
  ScratchDir scratch(L"once");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ChildProcess child;
  ASSERT_TRUE(child.Start(tavi, L"/gelm --wait"));
  const std::wstring expected = L"\"" + tavi + L"\" /gelm --wait";

  ScopedImportHook resolve(ThisModule(), "kernel32.dll", "GetProcAddress", &CountingGetProcAddress);
  ScopedImportHook open(ThisModule(), "kernel32.dll", "OpenProcess", &CountingOpenProcess);
  ASSERT_TRUE(resolve.installed());
  ASSERT_TRUE(open.installed());
  g_resolve_hook = &resolve;
  g_open_hook = &open;
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(expected, GetRemoteProcessCommandLine(child.pid()));
    EXPECT_EQ(1, g_resolutions);
    EXPECT_EQ(call, g_opens);
  }
  EXPECT_EQ(static_cast<DWORD>(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ), g_open_access);
  EXPECT_FALSE(g_open_inherit);
}

TEST(GetRemoteProcessCommandLine, NoQueryInNtdllGivesNothingForGood) {
  ScratchDir scratch(L"noquery");
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"tavi.exe"), L"--wait"));

  g_answer_resolution = true;
  g_resolution_answer = nullptr;
  ScopedImportHook resolve(ThisModule(), "kernel32.dll", "GetProcAddress", &CountingGetProcAddress);
  ScopedImportHook open(ThisModule(), "kernel32.dll", "OpenProcess", &CountingOpenProcess);
  ASSERT_TRUE(resolve.installed());
  ASSERT_TRUE(open.installed());
  g_resolve_hook = &resolve;
  g_open_hook = &open;
  EXPECT_EQ(L"", GetRemoteProcessCommandLine(child.pid()));
  // Were the query to appear later, it would still not be looked for again.
  g_answer_resolution = false;
  EXPECT_EQ(L"", GetRemoteProcessCommandLine(child.pid()));
  EXPECT_EQ(1, g_resolutions);
  EXPECT_EQ(0, g_opens) << "the process was opened without a query to ask";
}

TEST(GetRemoteProcessCommandLine, FirstCallsFromManyThreadsResolveOnce) {
  ScratchDir scratch(L"threads");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ChildProcess child;
  ASSERT_TRUE(child.Start(tavi, L"--wait"));
  const std::wstring expected = L"\"" + tavi + L"\" --wait";

  ScopedImportHook resolve(ThisModule(), "kernel32.dll", "GetProcAddress", &CountingGetProcAddress);
  ASSERT_TRUE(resolve.installed());
  g_resolve_hook = &resolve;
  g_slow_resolution = true;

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
  EXPECT_EQ(1, g_resolutions);
  for (const std::wstring& result : results) EXPECT_EQ(expected, result);
}

// Stand-ins for the native query.
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
using NativeQuery = LONG NTAPI(HANDLE, ULONG, PVOID, ULONG, PULONG);
NativeQuery* g_real_query = nullptr;

// Fails, but only after the real query has filled the record: what a
// failure leaves behind must not be used.
LONG NTAPI DeniedQuery(HANDLE process, ULONG information_class, PVOID information, ULONG length, PULONG returned) {
  g_real_query(process, information_class, information, length, returned);
  return kStatusAccessDenied;
}

// Succeeds, but names a PEB in the first page, where no read can reach.
LONG NTAPI QueryWithUnreadablePeb(HANDLE, ULONG information_class, PVOID information, ULONG length, PULONG) {
  if (information_class != 0 || length != 24) return kStatusAccessDenied;
  std::memset(information, 0, length);
  const DWORD peb = 0x1000;
  std::memcpy(static_cast<BYTE*>(information) + 4, &peb, sizeof(peb));
  return 0;
}

// What the library caches as its query in the failure cases: the case's
// stand-in, or the real query when the case has none.
NativeQuery* g_case_query = nullptr;

LONG NTAPI DispatchingQuery(HANDLE process, ULONG information_class, PVOID information, ULONG length, PULONG returned) {
  NativeQuery* target = g_case_query ? g_case_query : g_real_query;
  return target(process, information_class, information, length, returned);
}

TEST(GetRemoteProcessCommandLine, EveryFailureGivesNothingAndReleasesTheHandle) {
  ScratchDir scratch(L"failures");
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"tavi.exe"), L"--wait"));

  struct FailureCase {
    const char* label;
    NativeQuery* query;  // the native query's stand-in; null for the real one
    bool refuse_open;
    bool fail_allocation;
  };
  const FailureCase cases[] = {
      {"access to the process refused", nullptr, true, false},
      {"the query fails", &DeniedQuery, false, false},
      {"the PEB cannot be read", &QueryWithUnreadablePeb, false, false},
      {"no memory for the text", nullptr, false, true},
  };
  // The resolution is made once per process: here it hands out a
  // dispatcher that calls the case's stand-in or the real query.
  g_real_query = reinterpret_cast<NativeQuery*>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  ASSERT_NE(nullptr, g_real_query);
  g_answer_resolution = true;
  g_resolution_answer = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DispatchingQuery));

  ScopedImportHook resolve(ThisModule(), "kernel32.dll", "GetProcAddress", &CountingGetProcAddress);
  ScopedImportHook open(ThisModule(), "kernel32.dll", "OpenProcess", &CountingOpenProcess);
  ASSERT_TRUE(resolve.installed());
  ASSERT_TRUE(open.installed());
  g_resolve_hook = &resolve;
  g_open_hook = &open;

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    g_case_query = c.query;
    g_refuse_open = c.refuse_open;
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
  }

  // The dispatcher itself is sound: with the real query the line comes back.
  g_case_query = nullptr;
  g_refuse_open = false;
  EXPECT_EQ(L"\"" + PuppetAs(scratch, L"tavi.exe") + L"\" --wait", GetRemoteProcessCommandLine(child.pid()));
}

}  // namespace
}  // namespace lumora::test
