// The debugger-launch sequence, run in this process as WER's host runs it,
// on real crashed puppets: the two flags, the shared-state check, the dump,
// the exception pointers the reporter reads back, and the copy into WER's
// buffer.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_state_block.h"
#include "callbacks/debugger_launch.h"
#include "common/scoped_resource.h"
#include "dump/dump_file_name.h"
#include "support/case_as_child.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "host_play/command_line.h"
#include "host_play/debugged_crash.h"
#include "host_play/dump_files.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

// What WER's buffer holds before the call, so that every character the
// sequence writes can be told apart.
constexpr wchar_t kPattern = static_cast<wchar_t>(0x2592);
constexpr DWORD kCapacity = 1024;

struct Pass {
  HRESULT result = E_FAIL;
  BOOL custom = FALSE;
  BOOL autolaunch = FALSE;
  DWORD size = 0;
  std::vector<wchar_t> buffer;

  std::wstring Line() const {
    const auto end = std::find(buffer.begin(), buffer.end(), L'\0');
    return std::wstring(buffer.begin(), end);
  }
  bool Untouched() const {
    return size == kCapacity && std::all_of(buffer.begin(), buffer.end(), [](wchar_t c) { return c == kPattern; });
  }
};

Pass RunPass(const WER_RUNTIME_EXCEPTION_INFORMATION& information) {
  Pass pass;
  pass.buffer.assign(kCapacity, kPattern);
  pass.size = kCapacity;
  pass.result = RunDebuggerLaunchSequence(information, &pass.custom, pass.buffer.data(), &pass.size, &pass.autolaunch);
  return pass;
}

// The reporter form for a crash of this test's puppets, from facts the test
// knows independently: the reporter is built beside this program (which
// holds the library), the thread is the crash's, the pointer pair is the
// library's, the host is this process.
std::wstring ExpectedReporterLine(DWORD thread_id, const std::wstring& module_code,
                                  const std::wstring& dump_name = GetDumpFileName()) {
  const LONG pointers = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&CrashExceptionPointers));
  return L"\"" + BinPath(L"dorederevoziva.exe") + L"\" -pid=%ld -tid=" + std::to_wstring(thread_id) + L" -exp=" +
         std::to_wstring(pointers) + L" -callfrom=2 -module=" + module_code + L" -event=%ld -werdumpname=" + dump_name +
         L" -werpid=" + std::to_wstring(::GetCurrentProcessId());
}

// With no dump written, the line names a fresh name under which no file is:
// the dump's time name with 32 hexadecimal digits before ".dmp". The name
// the line holds when it is of that form and no file has it, else empty.
std::wstring FreshDumpNameOf(const std::wstring& line) {
  const std::wstring switch_text = L" -werdumpname=";
  const size_t at = line.find(switch_text);
  if (at == std::wstring::npos) return std::wstring();
  const size_t start = at + switch_text.size();
  const std::wstring name = line.substr(start, line.find(L' ', start) - start);
  const std::wstring stem = GetDumpFileName().substr(0, GetDumpFileName().size() - 4);
  if (name.size() != stem.size() + 37 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != L'-')
    return std::wstring();
  if (name.find_first_not_of(L"0123456789abcdef", stem.size() + 1) != stem.size() + 33) return std::wstring();
  return FileExists(host_play::TempDirectory() + name) ? std::wstring() : name;
}

void ExpectPointersInto(const WER_RUNTIME_EXCEPTION_INFORMATION& information) {
  EXPECT_EQ(CrashExceptionPointers.ExceptionRecord, &information.exceptionRecord);
  EXPECT_EQ(CrashExceptionPointers.ContextRecord, &information.context);
}

bool IsDbgHelp(LPCWSTR path) {
  const std::wstring text = path ? path : L"";
  const std::wstring tail = L"\\dbghelp.dll";
  return text.size() >= tail.size() && _wcsicmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// dbghelp.dll cannot be made to vanish from a real system directory, so its
// load is failed here: every load of a dbghelp.dll from this module, through
// either entry.
class NoDbgHelp {
 public:
  NoDbgHelp()
      : hook_(ThisModule(),
              [this](LPCWSTR path) -> HMODULE {
                if (!IsDbgHelp(path)) return hook_.original()(path);
                ::SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
              }),
        hook_ex_(ThisModule(), [this](LPCWSTR path, HANDLE file, DWORD flags) -> HMODULE {
          if (!IsDbgHelp(path)) return hook_ex_.original()(path, file, flags);
          ::SetLastError(ERROR_MOD_NOT_FOUND);
          return nullptr;
        }) {}
  bool installed() const { return hook_.installed() && hook_ex_.installed(); }

 private:
  ScopedImportHook<&::LoadLibraryW> hook_;
  ScopedImportHook<&::LoadLibraryExW> hook_ex_;
};

TEST(DebuggerLaunchSequence, FullPassSetsBothFlagsWritesTheDumpAndCopiesTheWholeLineWithItsSize) {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  ScratchDir dir(L"launch");
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(PuppetAs(dir, L"tavi.exe"), L"/gelm --crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  const Pass pass = RunPass(information);

  EXPECT_EQ(pass.result, S_OK);
  EXPECT_EQ(pass.custom, TRUE);
  EXPECT_EQ(pass.autolaunch, TRUE);
  const std::wstring line = pass.Line();
  EXPECT_EQ(line, ExpectedReporterLine(crash.tid(), L"gelm"));
  ASSERT_LT(line.size(), kCapacity);
  EXPECT_EQ(pass.size, line.size() + 1);
  EXPECT_EQ(pass.buffer[line.size()], L'\0');
  EXPECT_TRUE(std::all_of(pass.buffer.begin() + line.size() + 1, pass.buffer.end(), [](wchar_t c) {
    return c == kPattern;
  })) << "written past the terminating zero";
  ExpectPointersInto(information);
  EXPECT_TRUE(host_play::ReadMinidumpHeader(host_play::TempDirectory() + GetDumpFileName()).is_minidump);
}

// The sequence's calls as seen from this module's import table, each passed
// on to the real function.
enum class Call { Snapshot, CreateFile, ThreadId, ProcessId };
struct Event {
  Call call;
  HANDLE handle;
  std::wstring path;
  bool flags_set;
};
TEST(DebuggerLaunchSequence, FlagsComeFirstTheDumpBeforeTheLineAndTheThreadIdBeforeTheProcessId) {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  ScratchDir dir(L"launch");
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(PuppetAs(dir, L"drell.exe"), L"--crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  Pass pass;
  pass.buffer.assign(kCapacity, kPattern);
  pass.size = kCapacity;
  std::vector<Event> events;
  // Whether the pass's two flags are already TRUE when a call is made.
  auto flags_set = [&] { return pass.custom == TRUE && pass.autolaunch == TRUE; };
  {
    const HMODULE self = ThisModule();
    ScopedImportHook<&::CreateToolhelp32Snapshot> snapshot(self, [&](DWORD flags, DWORD process_id) {
      events.push_back({Call::Snapshot, nullptr, L"", flags_set()});
      return snapshot.original()(flags, process_id);
    });
    ScopedImportHook<&::CreateFileW> create_file(
        self, [&](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                  DWORD attributes, HANDLE template_file) {
          events.push_back({Call::CreateFile, nullptr, path ? path : L"", flags_set()});
          return create_file.original()(path, access, share, security, disposition, attributes, template_file);
        });
    ScopedImportHook<&::GetThreadId> thread_id(self, [&](HANDLE thread) {
      events.push_back({Call::ThreadId, thread, L"", flags_set()});
      return thread_id.original()(thread);
    });
    ScopedImportHook<&::GetProcessId> process_id(self, [&](HANDLE process) {
      events.push_back({Call::ProcessId, process, L"", flags_set()});
      return process_id.original()(process);
    });
    ASSERT_TRUE(snapshot.installed() && create_file.installed() && thread_id.installed() && process_id.installed());
    pass.result =
        RunDebuggerLaunchSequence(information, &pass.custom, pass.buffer.data(), &pass.size, &pass.autolaunch);
  }
  ASSERT_EQ(pass.result, S_OK);
  EXPECT_EQ(pass.Line(), ExpectedReporterLine(crash.tid(), L"drell"));

  // The shared-state walk's snapshot is the first call, and both flags are
  // already TRUE when it is taken.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().call, Call::Snapshot);
  EXPECT_TRUE(events.front().flags_set);

  // The dump file is created before the command line is begun (its first
  // step is the snapshot that finds the crashed process's image name).
  const std::wstring dump_path = host_play::TempDirectory() + GetDumpFileName();
  const auto dump = std::find_if(events.begin(), events.end(),
                                 [&](const Event& e) { return e.call == Call::CreateFile && e.path == dump_path; });
  ASSERT_NE(dump, events.end()) << "the dump file was never created";
  const auto line_begun = std::find_if(dump, events.end(), [](const Event& e) { return e.call == Call::Snapshot; });
  ASSERT_NE(line_begun, events.end());

  // Just before the line is begun, the two ids of the crash are taken:
  // the thread's first, then the process's.
  std::vector<Call> ids;
  for (auto e = dump; e != line_begun; ++e) {
    if ((e->call == Call::ThreadId && e->handle == information.hThread) ||
        (e->call == Call::ProcessId && e->handle == information.hProcess)) {
      ids.push_back(e->call);
    }
  }
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(std::vector<Call>(ids.end() - 2, ids.end()), (std::vector<Call>{Call::ThreadId, Call::ProcessId}));
}

TEST(DebuggerLaunchSequence, FailedDumpStillGivesTheLineThatNamesTheDumpFile) {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  ScratchDir dir(L"launch");
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(PuppetAs(dir, L"tavi.exe"), L"/gelm --crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  Pass pass;
  {
    NoDbgHelp no_dbghelp;
    ASSERT_TRUE(no_dbghelp.installed());
    pass = RunPass(information);
  }

  EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
  EXPECT_EQ(pass.result, S_OK);
  EXPECT_EQ(pass.custom, TRUE);
  EXPECT_EQ(pass.autolaunch, TRUE);
  const std::wstring fresh = FreshDumpNameOf(pass.Line());
  EXPECT_FALSE(fresh.empty()) << host_play::Narrow(pass.Line());
  EXPECT_EQ(pass.Line(), ExpectedReporterLine(crash.tid(), L"gelm", fresh));
  EXPECT_EQ(pass.size, pass.Line().size() + 1);
  ExpectPointersInto(information);
}

TEST(DebuggerLaunchSequence, TwoFullPassesLeaveTheSecondRecordsAddressesAndEachLineNamesItsOwnCrash) {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  ScratchDir dir(L"launch");
  host_play::DebuggedCrash first_crash;
  host_play::DebuggedCrash second_crash;
  ASSERT_TRUE(first_crash.Start(PuppetAs(dir, L"drell.exe"), L"--crash"));
  ASSERT_TRUE(second_crash.Start(PuppetAs(dir, L"gelm.exe"), L"--crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION first = first_crash.WerInformation();
  const WER_RUNTIME_EXCEPTION_INFORMATION second = second_crash.WerInformation();

  const Pass first_pass = RunPass(first);
  EXPECT_EQ(first_pass.result, S_OK);
  EXPECT_EQ(first_pass.Line(), ExpectedReporterLine(first_crash.tid(), L"drell"));
  ExpectPointersInto(first);

  const size_t handles_before = CountOwnHandles();
  const Pass second_pass = RunPass(second);
  const size_t handles_after = CountOwnHandles();

  EXPECT_EQ(second_pass.result, S_OK);
  EXPECT_EQ(second_pass.Line(), ExpectedReporterLine(second_crash.tid(), L"gelm"));
  ExpectPointersInto(second);
  EXPECT_TRUE(host_play::ReadMinidumpHeader(host_play::TempDirectory() + GetDumpFileName()).is_minidump);
  EXPECT_EQ(handles_after, handles_before);
}

// WER's buffer placed so that its last character is the last one before a
// page that cannot be touched: one character written past the end faults.
class BufferAgainstNoAccessPage {
 public:
  explicit BufferAgainstNoAccessPage(DWORD characters) {
    SYSTEM_INFO system = {};
    ::GetSystemInfo(&system);
    page_ = system.dwPageSize;
    const size_t bytes = characters * sizeof(wchar_t);
    accessible_ = (bytes + page_ - 1) / page_ * page_ + page_;  // one spare page in front
    base_ = static_cast<BYTE*>(::VirtualAlloc(nullptr, accessible_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ == nullptr) return;
    DWORD old = 0;
    if (!::VirtualProtect(base_ + accessible_, page_, PAGE_NOACCESS, &old)) return;
    std::fill(reinterpret_cast<wchar_t*>(base_), reinterpret_cast<wchar_t*>(base_ + accessible_), kPattern);
    data_ = reinterpret_cast<wchar_t*>(base_ + accessible_ - bytes);
  }
  ~BufferAgainstNoAccessPage() {
    if (base_) ::VirtualFree(base_, 0, MEM_RELEASE);
  }
  BufferAgainstNoAccessPage(const BufferAgainstNoAccessPage&) = delete;
  BufferAgainstNoAccessPage& operator=(const BufferAgainstNoAccessPage&) = delete;

  bool ok() const { return data_ != nullptr; }
  wchar_t* data() const { return data_; }
  // Everything writable, from the spare page in front up to the fence.
  std::wstring AllAccessible() const {
    return std::wstring(reinterpret_cast<const wchar_t*>(base_), accessible_ / sizeof(wchar_t));
  }
  size_t OffsetOfData() const { return (reinterpret_cast<BYTE*>(data_) - base_) / sizeof(wchar_t); }

 private:
  size_t page_ = 0;
  size_t accessible_ = 0;
  BYTE* base_ = nullptr;
  wchar_t* data_ = nullptr;
};

TEST(DebuggerLaunchSequence, BufferThatIsTooSmallGetsNothingButTheSizeItNeedsAndNoSizeIsOverrun) {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  ScratchDir dir(L"launch");
  struct Case {
    const wchar_t* image;  // "tavi" has no extension, which leaves no line to build
    const wchar_t* arguments;
    bool empty_line;
  };
  const Case cases[] = {
      {L"tavi.exe", L"/gelm --crash", false},
      {L"tavi", L"/gelm --crash", true},
  };
  // The buffer protocol does not depend on the dump, whose result the
  // sequence ignores; without dbghelp each pass is over at once.
  NoDbgHelp no_dbghelp;
  ASSERT_TRUE(no_dbghelp.installed());
  for (const Case& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.image));
    host_play::DebuggedCrash crash;
    ASSERT_TRUE(crash.Start(PuppetAs(dir, c.image), c.arguments));
    const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

    const Pass roomy = RunPass(information);
    ASSERT_EQ(roomy.result, S_OK);
    const std::wstring line = roomy.Line();
    EXPECT_EQ(line.empty(), c.empty_line);
    if (!c.empty_line) {
      EXPECT_EQ(line, ExpectedReporterLine(crash.tid(), L"gelm", FreshDumpNameOf(line)));
    }
    const DWORD needed = static_cast<DWORD>(line.size() + 1);
    EXPECT_EQ(roomy.size, needed);

    std::vector<DWORD> sizes = {0, 1, needed - 1, needed, needed + 1};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    for (DWORD size : sizes) {
      SCOPED_TRACE("buffer of " + std::to_string(size) + " characters, " + std::to_string(needed) + " needed");
      BufferAgainstNoAccessPage buffer(size);
      ASSERT_TRUE(buffer.ok());
      const std::wstring before = buffer.AllAccessible();
      DWORD in_out = size;
      BOOL custom = FALSE;
      BOOL autolaunch = FALSE;
      const HRESULT result = RunDebuggerLaunchSequence(information, &custom, buffer.data(), &in_out, &autolaunch);

      EXPECT_EQ(custom, TRUE);
      EXPECT_EQ(autolaunch, TRUE);
      EXPECT_EQ(in_out, needed);
      std::wstring expected = before;
      if (size >= needed) {
        EXPECT_EQ(result, S_OK);
        // Each pass without a dump names a fresh name of its own.
        const std::wstring written = buffer.data();
        if (!c.empty_line) {
          EXPECT_EQ(written, ExpectedReporterLine(crash.tid(), L"gelm", FreshDumpNameOf(written)));
        }
        expected.replace(buffer.OffsetOfData(), needed, written + L'\0');
      } else {
        EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
      }
      EXPECT_TRUE(buffer.AllAccessible() == expected) << "characters written other than the line and its zero";
    }
  }
}

// Stand-aside cases need a suite process with a crash-state block as this
// process's parent: the case runs again as the child of a puppet
// tavi.exe --block=1, where it plays the inner role.
constexpr wchar_t kStandAsideRole[] = L"under-handled-parent";

void StandAsideUnderTheParentsBlock() {
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  const std::wstring block_name = CrashStateBlockName(GetParentProcessId(::GetCurrentProcessId()));
  const ScopedHandle mapping(::OpenFileMappingW(FILE_MAP_WRITE, FALSE, block_name.c_str()));
  ASSERT_TRUE(mapping) << "the parent has no crash-state block";
  const ScopedMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(view);
  // Writing it is the suite process's business; here the test plays that part.
  volatile BYTE* flag = static_cast<volatile BYTE*>(const_cast<void*>(view.get()));
  ASSERT_EQ(*flag, 1);

  ScratchDir dir(L"launch");
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(PuppetAs(dir, L"drell.exe"), L"--crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION first = crash.WerInformation();
  const WER_RUNTIME_EXCEPTION_INFORMATION second = first;  // another record at another address

  // Flag set: both flags, nothing else; the pointer pair is still as loaded.
  const Pass handled = RunPass(first);
  EXPECT_EQ(handled.result, S_OK);
  EXPECT_EQ(handled.custom, TRUE);
  EXPECT_EQ(handled.autolaunch, TRUE);
  EXPECT_TRUE(handled.Untouched());
  EXPECT_EQ(CrashExceptionPointers.ExceptionRecord, nullptr);
  EXPECT_EQ(CrashExceptionPointers.ContextRecord, nullptr);
  EXPECT_TRUE(host_play::DumpFilesInTemp().empty());

  // The suite process clears its flag: a full pass.
  *flag = 0;
  const Pass full = RunPass(first);
  EXPECT_EQ(full.result, S_OK);
  EXPECT_EQ(full.Line(), ExpectedReporterLine(crash.tid(), L"drell"));
  ExpectPointersInto(first);
  const std::wstring dump_path = host_play::TempDirectory() + GetDumpFileName();
  EXPECT_TRUE(host_play::ReadMinidumpHeader(dump_path).is_minidump);
  ASSERT_TRUE(::DeleteFileW(dump_path.c_str()));

  // And sets it again: the next record leaves the pair as the full pass left it.
  *flag = 1;
  const Pass handled_again = RunPass(second);
  EXPECT_EQ(handled_again.result, S_OK);
  EXPECT_EQ(handled_again.custom, TRUE);
  EXPECT_EQ(handled_again.autolaunch, TRUE);
  EXPECT_TRUE(handled_again.Untouched());
  ExpectPointersInto(first);
  EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
  host_play::WriteOutputLine(L"stood-aside=to the end");
}

TEST(DebuggerLaunchSequence, StandsAsideWhileTheParentsBlockIsSetAndKeepsTheLastFullPassesPointers) {
  if (PlaysRole(kStandAsideRole)) {
    StandAsideUnderTheParentsBlock();
    return;
  }
  ScratchDir dir(L"launch");
  const std::wstring tavi = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  const ChainRun run = RunCaseAsChild(kStandAsideRole, dir, host_play::QuoteArgument(tavi) + L" --block=1 --child ");
  EXPECT_EQ(run.exit_code, 0u) << run.Transcript();
  // A filter that matched nothing would pass as well: the case must have
  // run to its end, which only it prints.
  EXPECT_EQ(run.Report().One(L"stood-aside"), L"to the end") << run.Transcript();
}

}  // namespace
}  // namespace lumora::test
