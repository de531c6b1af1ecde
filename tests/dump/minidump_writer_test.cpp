// The minidump of a real crash: which dbghelp.dll writes it, with which type
// and arguments, into which file, and what each failure leaves behind.
//
// The suite's dbghelp.dll is the test stand-in (tests/dlls/dbghelp.cpp),
// found through an installation whose root the machine's registry names; it
// logs every call and answers at once unless told to hand the call on to the
// system's dbghelp, so only a few tests pay for a real dump.
#include <windows.h>

#include <dbghelp.h>
#include <shlwapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/wer.h"
#include "dump/dump_file_name.h"
#include "dump/dump_policy.h"
#include "dump/minidump_writer.h"
#include "install/interactive_user.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

constexpr wchar_t kCommonKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";

// ---------------------------------------------------------------------------
// Fixtures

// The interactive user's registry key is opened on first use and kept for
// the life of the process; handles are counted after that.
size_t CountHandlesAfterProcessWideKeys() {
  GetInteractiveUserRegistryRoot();
  return CountOwnHandles();
}

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

__declspec(noinline) bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

// A suite installation that the module finds: the machine's "InstallRoot"
// names an existing folder, whose lumora6 folder holds the suite's files.
struct Installation {
  explicit Installation(const RegistrySandbox& sandbox) : root(L"suite") {
    directory = root.Make(L"lumora6");
    status = SetString(sandbox.machine(), kCommonKey, L"InstallRoot", root.path());
  }
  std::wstring dbghelp() const { return directory + L"\\dbghelp.dll"; }
  bool Place(const std::wstring& source) const { return CopyFileTo(source, dbghelp()); }

  ScratchDir root;
  std::wstring directory;
  LONG status = ERROR_INVALID_FUNCTION;
};

// One line of the shared log: "key=value" words.
using LogEntry = std::map<std::string, std::string>;

std::vector<LogEntry> ParseLog(const std::string& text) {
  std::vector<LogEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    LogEntry entry;
    size_t word = start;
    while (word < end) {
      size_t space = text.find(' ', word);
      if (space == std::string::npos || space > end) space = end;
      const std::string token = text.substr(word, space - word);
      const size_t equals = token.find('=');
      if (equals != std::string::npos) entry[token.substr(0, equals)] = token.substr(equals + 1);
      word = space + 1;
    }
    if (!entry.empty()) entries.push_back(entry);
    start = end + 1;
  }
  return entries;
}

unsigned long long Number(const LogEntry& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return ~0ULL;
  return std::strtoull(found->second.c_str(), nullptr, found->second.rfind("0x", 0) == 0 ? 16 : 10);
}

unsigned long long Pointer(const LogEntry& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return ~0ULL;
  return std::strtoull(found->second.c_str(), nullptr, 16);
}

// How the stand-in dbghelp behaves in this process, and what it logged.
class TestDbgHelp {
 public:
  TestDbgHelp() : folder_(L"dbghelp-log") {
    log_ = folder_.Join(L"calls.log");
    ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_LOG", log_.c_str());
  }
  ~TestDbgHelp() {
    for (const wchar_t* name : {L"LUMORA_TEST_DBGHELP_LOG", L"LUMORA_TEST_DBGHELP_FAIL", L"LUMORA_TEST_DBGHELP_FORWARD",
                                L"LUMORA_TEST_DBGHELP_TAG"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }
  void FailFirstCalls(int count) const {
    ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_FAIL", std::to_wstring(count).c_str());
  }
  void Forward() const { ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_FORWARD", L"1"); }
  void Tag(const wchar_t* tag) const { ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_TAG", tag); }

  const std::wstring& log() const { return log_; }
  std::vector<LogEntry> Entries() const { return ParseLog(ReadFileBytes(log_)); }
  std::vector<LogEntry> Calls() const {
    std::vector<LogEntry> calls;
    for (const LogEntry& entry : Entries()) {
      if (entry.count("call")) calls.push_back(entry);
    }
    return calls;
  }

 private:
  ScratchDir folder_;
  std::wstring log_;
};

// The marker the stand-in writes into the dump file for one call.
std::string Marker(const char* tag, int call, DWORD type, bool failed) {
  char line[128] = {};
  std::snprintf(line, sizeof(line), "%s call=%d type=0x%lX %s\n", tag, call, static_cast<unsigned long>(type),
                failed ? "failed" : "written");
  return line;
}

// What a call must have been handed for this crash, whatever its type.
void ExpectCrashArguments(const LogEntry& call, const CrashedProcess& crash,
                          const WER_RUNTIME_EXCEPTION_INFORMATION& info) {
  EXPECT_EQ(crash.pid(), Number(call, "pid"));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.hProcess), Pointer(call, "process"));
  EXPECT_EQ(crash.tid(), Number(call, "thread"));
  EXPECT_EQ(0u, Number(call, "client")) << "the records lie in the host's own memory";
  EXPECT_EQ(0xC0000005u, Number(call, "code"));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(crash.record().ExceptionAddress), Pointer(call, "address"));
  EXPECT_EQ(crash.context().Eip, Number(call, "eip"));
  EXPECT_EQ(0u, Pointer(call, "streams"));
  EXPECT_EQ(0u, Pointer(call, "callback"));
}

// ---------------------------------------------------------------------------
// Reading a minidump

struct ParsedDump {
  bool signature = false;
  bool has_exception = false;
  DWORD exception_thread = 0;
  DWORD code = 0;
  ULONG64 address = 0;
  std::vector<ULONG64> parameters;
  bool has_context = false;
  DWORD eip = 0;
  std::vector<DWORD> threads;
};

template <typename T>
bool ReadAt(const std::string& bytes, ULONG64 offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

ParsedDump ParseMinidump(const std::string& bytes) {
  ParsedDump dump;
  MINIDUMP_HEADER header = {};
  if (!ReadAt(bytes, 0, &header)) return dump;
  dump.signature = std::memcmp(bytes.data(), "MDMP", 4) == 0;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY directory = {};
    if (!ReadAt(bytes, header.StreamDirectoryRva + ULONG64(i) * sizeof(directory), &directory)) break;
    const ULONG64 at = directory.Location.Rva;
    if (directory.StreamType == ExceptionStream) {
      MINIDUMP_EXCEPTION_STREAM stream = {};
      if (!ReadAt(bytes, at, &stream)) continue;
      dump.has_exception = true;
      dump.exception_thread = stream.ThreadId;
      dump.code = stream.ExceptionRecord.ExceptionCode;
      dump.address = stream.ExceptionRecord.ExceptionAddress;
      for (ULONG32 p = 0; p < stream.ExceptionRecord.NumberParameters && p < EXCEPTION_MAXIMUM_PARAMETERS; ++p) {
        dump.parameters.push_back(stream.ExceptionRecord.ExceptionInformation[p]);
      }
      CONTEXT context = {};
      if (stream.ThreadContext.DataSize >= sizeof(context) && ReadAt(bytes, stream.ThreadContext.Rva, &context)) {
        dump.has_context = true;
        dump.eip = context.Eip;
      }
    } else if (directory.StreamType == ThreadListStream) {
      ULONG32 count = 0;
      if (!ReadAt(bytes, at, &count)) continue;
      for (ULONG32 t = 0; t < count; ++t) {
        MINIDUMP_THREAD thread = {};
        if (!ReadAt(bytes, at + sizeof(count) + ULONG64(t) * sizeof(thread), &thread)) break;
        dump.threads.push_back(thread.ThreadId);
      }
    }
  }
  return dump;
}

// The file is a minidump of this crash: the faulting thread, the exception
// as the crash raised it, and the thread context handed over.
void ExpectDumpOfCrash(const std::wstring& path, const CrashedProcess& crash) {
  const std::string bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << Narrow(path);
  const ParsedDump dump = ParseMinidump(bytes);
  EXPECT_TRUE(dump.signature) << "MDMP";
  ASSERT_TRUE(dump.has_exception);
  EXPECT_EQ(crash.tid(), dump.exception_thread);
  EXPECT_EQ(0xC0000005u, dump.code);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(crash.record().ExceptionAddress), dump.address);
  std::vector<ULONG64> parameters;
  for (DWORD p = 0; p < crash.record().NumberParameters; ++p) {
    parameters.push_back(crash.record().ExceptionInformation[p]);
  }
  EXPECT_EQ(parameters, dump.parameters) << "write access to the null address";
  ASSERT_TRUE(dump.has_context);
  EXPECT_EQ(crash.context().Eip, dump.eip);
  EXPECT_NE(dump.threads.end(), std::find(dump.threads.begin(), dump.threads.end(), crash.tid()));
}

bool StartCrash(CrashedProcess& crash) { return crash.Start(BinPath(L"puppet.exe"), L"--crash"); }

// What most cases here start from: this process's registry sandboxed, a
// suite installation that holds the stand-in dbghelp.dll (or nothing), the
// stand-in's log, and a crashed puppet with WER's record of it.
struct StandInCrash {
  RegistrySandbox sandbox;
  Installation installation{sandbox};
  TestDbgHelp stand_in;
  CrashedProcess crash;
  WER_RUNTIME_EXCEPTION_INFORMATION info = {};

  // The steps in order; the first that fails is named.
  testing::AssertionResult Ready(bool place_dbghelp = true) {
    if (!sandbox.ok()) return testing::AssertionFailure() << "no registry sandbox";
    if (installation.status != ERROR_SUCCESS)
      return testing::AssertionFailure() << "InstallRoot not written: " << installation.status;
    if (place_dbghelp && !installation.Place(BinPath(L"dbghelp.dll")))
      return testing::AssertionFailure() << "the stand-in dbghelp.dll not placed: " << ::GetLastError();
    if (!StartCrash(crash)) return testing::AssertionFailure() << "the puppet did not crash: " << ::GetLastError();
    info = crash.WerInformation();
    return testing::AssertionSuccess();
  }
};

// Loads as the module makes them, through either entry; with `g_fail_loads`
// each fails as if no such file existed.
std::vector<std::wstring> g_loads;
bool g_fail_loads = false;
using LoadLibraryFunction = decltype(::LoadLibraryW);
using LoadLibraryExFunction = decltype(::LoadLibraryExW);
LoadLibraryFunction* g_real_load = nullptr;
LoadLibraryExFunction* g_real_load_ex = nullptr;

HMODULE WINAPI RecordingLoadLibraryW(LPCWSTR path) {
  g_loads.push_back(path ? path : L"");
  if (g_fail_loads) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_real_load(path);
}

HMODULE WINAPI RecordingLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  g_loads.push_back(path ? path : L"");
  if (g_fail_loads) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return g_real_load_ex(path, file, flags);
}

class LoadRecorder {
 public:
  // With `fail_loads`, every load in scope fails as if there were no file.
  explicit LoadRecorder(bool fail_loads = false)
      : plain_(ThisModule(), "kernel32.dll", "LoadLibraryW", &RecordingLoadLibraryW),
        extended_(ThisModule(), "kernel32.dll", "LoadLibraryExW", &RecordingLoadLibraryExW) {
    g_loads.clear();
    g_fail_loads = fail_loads;
    g_real_load = plain_.original<LoadLibraryFunction>();
    g_real_load_ex = extended_.original<LoadLibraryExFunction>();
  }
  ~LoadRecorder() { g_fail_loads = false; }
  LoadRecorder(const LoadRecorder&) = delete;
  LoadRecorder& operator=(const LoadRecorder&) = delete;
  // Either entry may be missing from the import table when the library
  // calls only the other; the recorded calls then show it.
  bool installed() const { return plain_.installed() || extended_.installed(); }

  // The dbghelp.dll paths loaded, in order.
  static std::vector<std::wstring> DbgHelpLoads() {
    std::vector<std::wstring> paths;
    for (const std::wstring& path : g_loads) {
      if (EndsWith(path, L"\\dbghelp.dll")) paths.push_back(path);
    }
    return paths;
  }

 private:
  ScopedImportHook plain_;
  ScopedImportHook extended_;
};

// ---------------------------------------------------------------------------
// Real dumps

TEST(WriteCrashMinidump, WithoutAnInstallationTheSystemDbghelpWritesAValidDumpOfTheCrash) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  CrashedProcess crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();
  ASSERT_FALSE(IsLoaded(L"dbghelp.dll"));

  const size_t handles_before = CountHandlesAfterProcessWideKeys();
  EXPECT_TRUE(WriteCrashMinidump(info));
  EXPECT_EQ(handles_before, CountOwnHandles()) << "file closed";
  EXPECT_FALSE(IsLoaded(L"dbghelp.dll")) << "freed again";

  const std::wstring name = GetDumpFileName();
  EXPECT_EQ(std::vector<std::wstring>{name}, DumpFilesInTemp());
  ExpectDumpOfCrash(TempDirectory() + name, crash);
}

TEST(WriteCrashMinidump, PrefersTheSuitesDbghelpAndHandsItTheCrash) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"refproportion", L"0"));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.Forward();
  CrashedProcess crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  EXPECT_TRUE(WriteCrashMinidump(info));
  EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";

  const std::vector<LogEntry> calls = stand_in.Calls();
  ASSERT_EQ(1u, calls.size()) << "the installation's dbghelp.dll wrote the dump";
  EXPECT_EQ(0x1920u, Number(calls[0], "type"));
  EXPECT_EQ(0u, Number(calls[0], "position"));
  EXPECT_EQ(1u, Number(calls[0], "forwarded"));
  EXPECT_EQ(1u, Number(calls[0], "result"));
  ExpectCrashArguments(calls[0], crash, info);
  ExpectDumpOfCrash(TempDirectory() + GetDumpFileName(), crash);
}

// ---------------------------------------------------------------------------
// Which installation may choose the dbghelp.dll that runs in the host

TEST(WriteCrashMinidump, PerUserInstallRootsChooseTheDbghelpOnlyWhereTheHostHasNoMoreRightsThanTheShell) {
  ScopedOrdinaryHostToken ordinary_token;
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  HKEY interactive = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(sandbox.user(), L"interactive user", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &interactive, nullptr));
  ScratchDir per_user(L"per-user-root");
  ScratchDir per_machine(L"per-machine-root");
  const std::wstring planted = per_user.Make(L"lumora6") + L"\\dbghelp.dll";
  const std::wstring installed = per_machine.Make(L"lumora6") + L"\\dbghelp.dll";
  ASSERT_TRUE(CopyFileTo(BinPath(L"dbghelp.dll"), planted));
  ASSERT_TRUE(CopyFileTo(BinPath(L"dbghelp.dll"), installed));
  const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvanta Lumora";
  TestDbgHelp stand_in;
  CrashedProcess crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  enum class Host { kAtTheShellsLevel, kAboveTheShell, kOtherAccount };
  const struct {
    const char* label;
    Host host;
    const wchar_t* user_value;  // "InstallRoot" or "LocationRoot" of the user's hive, naming `per_user`
    bool machine_root;          // the machine's "InstallRoot" names `per_machine`
    std::wstring loaded;
  } cases[] = {
      {"the host at the shell's level (as Wine's tokens are)", Host::kAtTheShellsLevel, L"InstallRoot", false, planted},
      {"an elevated host: the system's copy", Host::kAboveTheShell, L"InstallRoot", false, SystemDbgHelpPath()},
      {"an elevated host: the user's uninstall entry does not count either", Host::kAboveTheShell, L"LocationRoot",
       false, SystemDbgHelpPath()},
      {"an elevated host: the machine's install root still counts", Host::kAboveTheShell, L"InstallRoot", true,
       installed},
      {"another account's hive: the system's copy", Host::kOtherAccount, L"InstallRoot", false, SystemDbgHelpPath()},
      {"another account's hive: the machine's install root still counts", Host::kOtherAccount, L"InstallRoot", true,
       installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case meets a context that has not yet looked at the session.
    CloseInteractiveUserRegistryRoot();
    for (HKEY root : {interactive, sandbox.machine()}) {
      DeleteTree(root, kCommonKey);
      DeleteTree(root, kUninstallKey);
    }
    const bool location = std::wstring(c.user_value) == L"LocationRoot";
    ASSERT_EQ(ERROR_SUCCESS,
              SetString(interactive, location ? kUninstallKey : kCommonKey, c.user_value, per_user.path()));
    if (c.machine_root) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.machine(), kCommonKey, L"InstallRoot", per_machine.path()));
    }
    const size_t calls_before = stand_in.Calls().size();
    BOOL result = FALSE;
    std::vector<std::wstring> loads;
    {
      ScopedInteractiveHive hive(interactive);
      ASSERT_TRUE(hive.installed());
      std::unique_ptr<ScopedHostAboveShell> above;
      std::unique_ptr<ScopedOtherAccount> other;
      if (c.host == Host::kAboveTheShell) {
        above = std::make_unique<ScopedHostAboveShell>();
        ASSERT_TRUE(above->installed());
      }
      if (c.host == Host::kOtherAccount) {
        other = std::make_unique<ScopedOtherAccount>();
        ASSERT_TRUE(other->installed());
      }
      LoadRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      result = WriteCrashMinidump(info);
      loads = LoadRecorder::DbgHelpLoads();
      EXPECT_EQ(1, hive.opens()) << "the user's hive was opened once, as before";
      if (above) {
        EXPECT_GT(above->host_queries(), 0) << "the host's level was asked for";
      }
    }
    EXPECT_TRUE(result);
    ASSERT_EQ(1u, loads.size());
    EXPECT_TRUE(IsSameFile(c.loaded, loads[0])) << Narrow(loads[0]);
    const bool stand_in_wrote = c.loaded != SystemDbgHelpPath();
    EXPECT_EQ(calls_before + (stand_in_wrote ? 1 : 0), stand_in.Calls().size());
    EXPECT_FALSE(IsLoaded(planted));
  }
  CloseInteractiveUserRegistryRoot();
  ::RegCloseKey(interactive);
}

// ---------------------------------------------------------------------------
// The dump type, and the one retry

struct TypeCase {
  const char* name;
  const wchar_t* fulldump;
  const wchar_t* refproportion;
  int failing_calls;
  std::vector<DWORD> types;
  BOOL result;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class DumpTypeDecision : public testing::TestWithParam<TypeCase> {};

TEST_P(DumpTypeDecision, FollowsThePolicyAndRetriesOnceWithTheSmallerTypeIntoTheSameFileEmptiedFirst) {
  const TypeCase& c = GetParam();
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"fulldump", c.fulldump));
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"refproportion", c.refproportion));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.Tag(L"decision");
  stand_in.FailFirstCalls(c.failing_calls);
  CrashedProcess crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  const size_t handles_before = CountHandlesAfterProcessWideKeys();
  EXPECT_EQ(c.result, WriteCrashMinidump(info));
  EXPECT_EQ(handles_before, CountOwnHandles()) << "file closed and library freed";
  EXPECT_FALSE(IsLoaded(installation.dbghelp()));

  const std::vector<LogEntry> calls = stand_in.Calls();
  std::vector<DWORD> types;
  std::string expected_file;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    types.push_back(static_cast<DWORD>(Number(calls[i], "type")));
    ExpectCrashArguments(calls[i], crash, info);
    EXPECT_EQ(Pointer(calls[0], "file"), Pointer(calls[i], "file")) << "one handle for both attempts";
    // The stand-in writes where the file stands, so a retry that was not
    // rewound and cut would follow the failed attempt's bytes.
    EXPECT_EQ(0u, Number(calls[i], "position")) << "each attempt starts at offset 0";
    const bool failed = static_cast<int>(i) < c.failing_calls;
    EXPECT_EQ(failed ? 0u : 1u, Number(calls[i], "result"));
    expected_file = Marker("decision", static_cast<int>(i) + 1, types.back(), failed);
  }
  EXPECT_EQ(c.types, types);
  // The file is the last attempt's and nothing else, a failed last one
  // included.
  EXPECT_EQ(expected_file, ReadFileBytes(TempDirectory() + GetDumpFileName()));
}

// The types as numbers, not as the module's own constants: 0x1920 plain,
// 0x1960 with the memory the stacks point to, 0x1926 full memory; the retry
// 0x2 after a full-memory attempt, 0x0 after any other.
INSTANTIATE_TEST_SUITE_P(Policies, DumpTypeDecision,
                         testing::Values(TypeCase{"base", L"0", L"0", 0, {0x1920}, TRUE},
                                         TypeCase{"referenced_memory", L"0", L"10", 0, {0x1960}, TRUE},
                                         TypeCase{"full", L"1", L"0", 0, {0x1926}, TRUE},
                                         TypeCase{"full_whatever_the_draw", L"1", L"10", 0, {0x1926}, TRUE},
                                         TypeCase{"base_retried_normal", L"0", L"0", 1, {0x1920, 0x0}, TRUE},
                                         TypeCase{"referenced_retried_normal", L"0", L"10", 1, {0x1960, 0x0}, TRUE},
                                         TypeCase{"full_retried_full_memory", L"1", L"10", 1, {0x1926, 0x2}, TRUE},
                                         TypeCase{"both_attempts_fail", L"1", L"0", 2, {0x1926, 0x2}, FALSE},
                                         TypeCase{"no_third_attempt", L"0", L"10", 3, {0x1960, 0x0}, FALSE}),
                         [](const testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST(DumpTypeValues, AreTheDocumentedFlagCombinations) {
  const DWORD base =
      MiniDumpWithUnloadedModules | MiniDumpWithProcessThreadData | MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo;
  EXPECT_EQ(base, kDumpTypeBase);
  EXPECT_EQ(base | MiniDumpWithIndirectlyReferencedMemory, kDumpTypeBaseWithReferencedMemory);
  EXPECT_EQ(base | MiniDumpWithFullMemory | MiniDumpWithHandleData, kDumpTypeFull);
  EXPECT_EQ(static_cast<DWORD>(MiniDumpWithFullMemory), kDumpTypeRetryFull);
  EXPECT_EQ(static_cast<DWORD>(MiniDumpNormal), kDumpTypeRetryNormal);
}

// ---------------------------------------------------------------------------
// The policy's questions, on every write and in order

// Pass-through recorders that append to the stand-in's log, so that their
// lines and its calls form one timeline.
HANDLE g_timeline = INVALID_HANDLE_VALUE;
FILETIME g_fixed_now = {};

using RegQueryValueExFunction = decltype(::RegQueryValueExW);
using PathFileExistsFunction = decltype(::PathFileExistsW);
using CreateFileFunction = decltype(::CreateFileW);
RegQueryValueExFunction* g_real_query = nullptr;
PathFileExistsFunction* g_real_exists = nullptr;
CreateFileFunction* g_real_create = nullptr;

void Note(const std::string& line) {
  DWORD written = 0;
  ::WriteFile(g_timeline, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

LSTATUS WINAPI NotingRegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD size) {
  Note("event=query name=" + Narrow(name ? name : L"") + "\n");
  return g_real_query(key, name, reserved, type, data, size);
}

BOOL WINAPI NotingPathFileExistsW(LPCWSTR path) {
  if (path && EndsWith(path, L"\\dodaredad+.exe")) Note("event=viewer\n");
  return g_real_exists(path);
}

HANDLE WINAPI NotingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file) {
  if (path && EndsWith(path, L".dmp")) {
    char line[256] = {};
    std::snprintf(line, sizeof(line),
                  "event=create access=0x%lX share=%lu security=%p disposition=%lu flags=0x%lX template=%p\n",
                  static_cast<unsigned long>(access), static_cast<unsigned long>(share), static_cast<void*>(security),
                  static_cast<unsigned long>(disposition), static_cast<unsigned long>(flags), template_file);
    Note(line);
    Note("event=path path=" + Narrow(path) + "\n");
  }
  return g_real_create(path, access, share, security, disposition, flags, template_file);
}

void WINAPI NotingGetSystemTimeAsFileTime(LPFILETIME now) {
  Note("event=clock\n");
  *now = g_fixed_now;
}

std::vector<int> CrtDigits(unsigned seed, int count) {
  std::srand(seed);
  std::vector<int> digits;
  for (int i = 0; i < count; ++i) digits.push_back(std::rand() % 10);
  return digits;
}

TEST(WriteCrashMinidump, AsksForTheDrawThenTheFullDumpSwitchOnEveryWriteAndTheSwitchAgainBeforeTheRetry) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"fulldump", L"1"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"refproportion", L"5"));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.FailFirstCalls(1);  // of each loaded instance, so of each write
  CrashedProcess crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  g_timeline = ::CreateFileW(stand_in.log().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, g_timeline);
  // One second after the Unix epoch, in 100 ns units since 1601.
  const unsigned long long one_second_after_epoch = 116444736000000000ULL + 10000000ULL;
  g_fixed_now.dwLowDateTime = static_cast<DWORD>(one_second_after_epoch);
  g_fixed_now.dwHighDateTime = static_cast<DWORD>(one_second_after_epoch >> 32);
  BOOL first = FALSE;
  BOOL second = FALSE;
  {
    ScopedImportHook query(ThisModule(), "advapi32.dll", "RegQueryValueExW", &NotingRegQueryValueExW);
    ScopedImportHook exists(ThisModule(), "shlwapi.dll", "PathFileExistsW", &NotingPathFileExistsW);
    ScopedImportHook create(ThisModule(), "kernel32.dll", "CreateFileW", &NotingCreateFileW);
    ScopedImportHook clock(ThisModule(), "kernel32.dll", "GetSystemTimeAsFileTime", &NotingGetSystemTimeAsFileTime);
    ASSERT_TRUE(query.installed() && exists.installed() && create.installed() && clock.installed());
    g_real_query = query.original<RegQueryValueExFunction>();
    g_real_exists = exists.original<PathFileExistsFunction>();
    g_real_create = create.original<CreateFileFunction>();
    first = WriteCrashMinidump(info);
    second = WriteCrashMinidump(info);
  }
  ::CloseHandle(g_timeline);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  std::vector<std::string> timeline;
  std::vector<LogEntry> creates;
  std::vector<std::string> paths;
  for (const LogEntry& entry : stand_in.Entries()) {
    const auto event = entry.find("event");
    if (entry.count("call")) {
      timeline.push_back("dump " + entry.at("type"));
    } else if (event == entry.end()) {
      continue;
    } else if (event->second == "query") {
      const std::string name = entry.count("name") ? entry.at("name") : "";
      if (name == "fulldump" || name == "refproportion") timeline.push_back("read " + name);
    } else if (event->second == "create") {
      timeline.push_back("create");
      creates.push_back(entry);
    } else if (event->second == "path") {
      paths.push_back(entry.at("path"));
    } else {
      timeline.push_back(event->second);
    }
  }
  const std::vector<std::string> expected = {
      // First write: the draw (its value read once, the generator seeded
      // once), then the switch (its value read once, the viewer looked for).
      "create", "read refproportion", "clock", "read fulldump", "viewer", "dump 0x1926", "viewer", "dump 0x2",
      // Second write: the name is taken (by the first dump), so the file the
      // first write created is opened; both asked again; nothing read again.
      "create", "create", "viewer", "dump 0x1926", "viewer", "dump 0x2"};
  EXPECT_EQ(expected, timeline);

  // Each write first creates a new file, never following a link at the
  // name; the second then opens the existing one, again without following.
  // A file made new gets an access list of its own; the one reopened keeps
  // its list and is asked for its owner.
  struct Opening {
    DWORD disposition;
    DWORD flags;
    DWORD access;
    bool security;
  };
  const Opening openings[] = {{CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, GENERIC_WRITE, true},
                              {CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, GENERIC_WRITE, true},
                              {OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, GENERIC_WRITE | READ_CONTROL, false}};
  ASSERT_EQ(3u, creates.size());
  for (size_t i = 0; i < creates.size(); ++i) {
    SCOPED_TRACE(i);
    const LogEntry& create = creates[i];
    EXPECT_EQ(static_cast<unsigned long long>(openings[i].access), Number(create, "access"));
    EXPECT_EQ(0u, Number(create, "share")) << "no sharing while the dump is written";
    EXPECT_EQ(openings[i].security, Pointer(create, "security") != 0);
    EXPECT_EQ(static_cast<unsigned long long>(openings[i].disposition), Number(create, "disposition"));
    EXPECT_EQ(static_cast<unsigned long long>(openings[i].flags), Number(create, "flags"));
    EXPECT_EQ(0u, Pointer(create, "template"));
  }
  EXPECT_EQ(std::vector<std::string>(3, Narrow(TempDirectory() + GetDumpFileName())), paths);

  // Each write took one draw although the full-dump switch made it moot:
  // the next draws are the third and later of the generator seeded with 1.
  const std::vector<int> digits = CrtDigits(1, 14);
  std::vector<bool> expected_draws;
  std::vector<bool> draws;
  for (size_t i = 2; i < digits.size(); ++i) {
    expected_draws.push_back(digits[i] < 5);
    draws.push_back(ShouldAddReferencedMemory());
  }
  EXPECT_EQ(expected_draws, draws);
}

// The calls that empty the file before the retry, failing as documented.
BOOL WINAPI FailingSetFilePointerEx(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD) {
  ::SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI FailingSetEndOfFile(HANDLE) {
  ::SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

TEST(WriteCrashMinidump, AFileThatCannotBeEmptiedAfterAFailedAttemptGetsNoRetry) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  ASSERT_EQ(ERROR_SUCCESS, SetString(setup.sandbox.user(), kCommonKey, L"refproportion", L"0"));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;
  stand_in.Tag(L"kept");
  stand_in.FailFirstCalls(1);
  const std::wstring dump = TempDirectory() + GetDumpFileName();

  struct Case {
    const char* function;
    void* replacement;
  };
  const Case cases[] = {{"SetFilePointerEx", reinterpret_cast<void*>(&FailingSetFilePointerEx)},
                        {"SetEndOfFile", reinterpret_cast<void*>(&FailingSetEndOfFile)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case is a first write of its own: no earlier dump to reopen.
    ::DeleteFileW(dump.c_str());
    ::DeleteFileW(stand_in.log().c_str());
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = TRUE;
    {
      ScopedImportHook hook(ThisModule(), "kernel32.dll", c.function, c.replacement);
      ASSERT_TRUE(hook.installed());
      result = WriteCrashMinidump(info);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(handles_before, CountOwnHandles()) << "file closed and library freed";
    EXPECT_FALSE(IsLoaded(installation.dbghelp()));
    EXPECT_EQ(1u, stand_in.Calls().size()) << "no second attempt into a file that was not emptied";
    EXPECT_EQ(Marker("kept", 1, kDumpTypeBase, true), ReadFileBytes(dump));
  }
}

// ---------------------------------------------------------------------------
// Failures

// Readings of the local clock, which only naming the dump makes, counted
// while in scope.
int g_local_time_readings = 0;
using GetLocalTimeFunction = decltype(::GetLocalTime);
GetLocalTimeFunction* g_real_local_time = nullptr;

void WINAPI CountingGetLocalTime(LPSYSTEMTIME time) {
  ++g_local_time_readings;
  g_real_local_time(time);
}

class ClockReadings {
 public:
  ClockReadings() : hook_(ThisModule(), "kernel32.dll", "GetLocalTime", &CountingGetLocalTime) {
    g_local_time_readings = 0;
    g_real_local_time = hook_.original<GetLocalTimeFunction>();
  }
  ClockReadings(const ClockReadings&) = delete;
  ClockReadings& operator=(const ClockReadings&) = delete;

  bool installed() const { return hook_.installed(); }
  int count() const { return g_local_time_readings; }

 private:
  ScopedImportHook hook_;
};

struct LoadCase {
  const char* label;
  bool fail_loads;
  bool plain_module_as_dbghelp;
  std::vector<std::wstring> expected_loads;
};

TEST(WriteCrashMinidump, WithoutAUsableDbghelpGivesFalseCreatesNoFileAndAsksForNoName) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready(false));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  const LoadCase cases[] = {
      // No system can be made to lack its dbghelp.dll: both loads are failed.
      {"no dbghelp.dll in either place", true, false, {installation.dbghelp(), SystemDbgHelpPath()}},
      // A module without the export is not replaced by the system's copy.
      {"the installation's dbghelp.dll lacks the export", false, true, {installation.dbghelp()}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::DeleteFileW(installation.dbghelp().c_str());
    if (c.plain_module_as_dbghelp) {
      ASSERT_TRUE(installation.Place(BinPath(L"plain_probe.dll")));
    }
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = TRUE;
    std::vector<std::wstring> dbghelp_loads;
    int clock_readings = -1;
    {
      LoadRecorder load(c.fail_loads);
      ClockReadings clock;
      ASSERT_TRUE(load.installed() && clock.installed());
      result = WriteCrashMinidump(info);
      dbghelp_loads = LoadRecorder::DbgHelpLoads();
      clock_readings = clock.count();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(c.expected_loads, dbghelp_loads);
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_TRUE(DumpFilesInTemp().empty());
    EXPECT_EQ(0, clock_readings) << "no dump name was asked for";
  }
  EXPECT_TRUE(stand_in.Calls().empty());
}

// GetTempPathW as the module sees it: a fixed answer, and what it was
// offered.
DWORD g_temp_answer = 0;
DWORD g_temp_offered = 0;
bool g_temp_buffer_zeroed = false;
std::wstring g_temp_text;  // written into the buffer with its zero, when set

DWORD WINAPI AnsweringGetTempPathW(DWORD size, LPWSTR buffer) {
  g_temp_offered = size;
  g_temp_buffer_zeroed = buffer != nullptr;
  for (DWORD i = 0; g_temp_buffer_zeroed && i < size; ++i) g_temp_buffer_zeroed = buffer[i] == 0;
  if (!g_temp_text.empty() && buffer != nullptr && g_temp_text.size() < size)
    std::copy(g_temp_text.c_str(), g_temp_text.c_str() + g_temp_text.size() + 1, buffer);
  if (g_temp_answer == 0) ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return g_temp_answer;
}

// GetTempPathW answering `answer` while in scope (with `text` in the
// buffer, when given), and what it was offered.
class TempPathAnswer {
 public:
  explicit TempPathAnswer(DWORD answer, const std::wstring& text = std::wstring())
      : hook_(ThisModule(), "kernel32.dll", "GetTempPathW", &AnsweringGetTempPathW) {
    g_temp_answer = answer;
    g_temp_text = text;
    g_temp_offered = 0;
    g_temp_buffer_zeroed = false;
  }
  ~TempPathAnswer() { g_temp_text.clear(); }
  TempPathAnswer(const TempPathAnswer&) = delete;
  TempPathAnswer& operator=(const TempPathAnswer&) = delete;

  bool installed() const { return hook_.installed(); }
  DWORD offered() const { return g_temp_offered; }
  bool buffer_zeroed() const { return g_temp_buffer_zeroed; }

 private:
  ScopedImportHook hook_;
};

TEST(WriteCrashMinidump, ATemporaryDirectoryThatCannotBeHadOrDoesNotFitGivesFalseWithTheLibraryFreed) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  // 0 is a failure; 1024 and more is the size a longer directory would need.
  for (DWORD answer : {0ul, 1024ul, 1025ul, 32767ul}) {
    SCOPED_TRACE(answer);
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = TRUE;
    DWORD offered = 0;
    bool zeroed = false;
    int clock_readings = -1;
    {
      TempPathAnswer temp(answer);
      ClockReadings clock;
      ASSERT_TRUE(temp.installed() && clock.installed());
      result = WriteCrashMinidump(info);
      offered = temp.offered();
      zeroed = temp.buffer_zeroed();
      clock_readings = clock.count();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(1024u, offered);
    EXPECT_TRUE(zeroed) << "1024 characters filled with zeros";
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_TRUE(DumpFilesInTemp().empty());
    EXPECT_EQ(0, clock_readings) << "no dump name was asked for";
  }
  EXPECT_TRUE(stand_in.Calls().empty());
}

// 1023 characters still fit the 1024 the module offers, with their zero: a
// directory of that length is used. The answer comes with a short real
// directory in the buffer, so that the dump can be written for real; what
// the buffer then holds up to its zero is the directory.
TEST(WriteCrashMinidump, ATemporaryDirectoryOfTheLongestLengthThatFitsIsUsed) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  TestDbgHelp& stand_in = setup.stand_in;

  const std::wstring real_temp = TempDirectory();
  ASSERT_FALSE(real_temp.empty());
  BOOL result = FALSE;
  DWORD offered = 0;
  {
    TempPathAnswer temp(1023, real_temp);
    ASSERT_TRUE(temp.installed());
    result = WriteCrashMinidump(info);
    offered = temp.offered();
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(1024u, offered);
  EXPECT_EQ(1u, stand_in.Calls().size()) << "one dump written";
  EXPECT_EQ(std::vector<std::wstring>{GetDumpFileName()}, DumpFilesInTemp());
}

}  // namespace
}  // namespace lumora::test
