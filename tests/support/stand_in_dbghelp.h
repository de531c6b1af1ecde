// The stand-in dbghelp.dll (tests/dlls/dbghelp.cpp) in a sandboxed suite
// installation, as the dump writer's cases use it: the installation that
// holds it, its log read back, a crashed puppet with WER's record of it, a
// reader of the minidump written, and the load and clock interceptions the
// cases scope.
#pragma once

#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <string>
#include <vector>

#include "common/wer.h"
#include "install/interactive_user.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"
#include "host_play/debugged_crash.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace lumora::test {

inline constexpr wchar_t kCommonKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";

// ---------------------------------------------------------------------------
// Fixtures

// The folder of this test process's temporary files (TMP, with its trailing
// backslash), where the dump goes.
inline bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The interactive user's registry key is opened on first use and kept for
// the life of the process; handles are counted after that.
inline size_t CountHandlesAfterProcessWideKeys() {
  GetInteractiveUserRegistryRoot();
  return CountOwnHandles();
}

inline bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

__declspec(noinline) inline bool IsLoaded(const std::wstring& path) {
  return ::GetModuleHandleW(path.c_str()) != nullptr;
}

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

// One line of the shared log: a record of blank-separated "key=value"
// words, read with the kit's probe parser.
using LogEntry = ProbeReport;

// The value of `key` as a number (hexadecimal after "0x"); all ones when the
// record does not give it exactly once.
inline unsigned long long Number(const LogEntry& entry, const char* key) {
  const std::vector<std::wstring> values = entry.All(host_play::Widen(key));
  if (values.size() != 1) return ~0ULL;
  return std::wcstoull(values[0].c_str(), nullptr, values[0].rfind(L"0x", 0) == 0 ? 16 : 10);
}

// The same for a pointer, which the log writes in hexadecimal without "0x".
inline unsigned long long Pointer(const LogEntry& entry, const char* key) {
  const std::vector<std::wstring> values = entry.All(host_play::Widen(key));
  if (values.size() != 1) return ~0ULL;
  return std::wcstoull(values[0].c_str(), nullptr, 16);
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
  std::vector<LogEntry> Entries() const { return ProbeReport::RecordsFromText(ReadFileBytes(log_)); }
  std::vector<LogEntry> Calls() const {
    std::vector<LogEntry> calls;
    for (const LogEntry& entry : Entries()) {
      if (entry.Has(L"call")) calls.push_back(entry);
    }
    return calls;
  }

 private:
  ScratchDir folder_;
  std::wstring log_;
};

// The marker the stand-in writes into the dump file for one call.
inline std::string Marker(const char* tag, int call, DWORD type, bool failed) {
  char line[128] = {};
  std::snprintf(line, sizeof(line), "%s call=%d type=0x%lX %s\n", tag, call, static_cast<unsigned long>(type),
                failed ? "failed" : "written");
  return line;
}

// What a call must have been handed for this crash, whatever its type.
inline void ExpectCrashArguments(const LogEntry& call, const host_play::DebuggedCrash& crash,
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
inline bool ReadAt(const std::string& bytes, ULONG64 offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

inline ParsedDump ParseMinidump(const std::string& bytes) {
  ParsedDump dump;
  MINIDUMP_HEADER header = {};
  if (!ReadAt(bytes, 0, &header)) return dump;
  dump.signature = host_play::MinidumpHeaderOf(bytes).is_minidump;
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
inline void ExpectDumpOfCrash(const std::wstring& path, const host_play::DebuggedCrash& crash) {
  const std::string bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << host_play::Narrow(path);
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

inline bool StartCrash(host_play::DebuggedCrash& crash) { return crash.Start(BinPath(L"puppet.exe"), L"--crash"); }

// What most cases here start from: this process's registry sandboxed, a
// suite installation that holds the stand-in dbghelp.dll (or nothing), the
// stand-in's log, and a crashed puppet with WER's record of it.
struct StandInCrash {
  RegistrySandbox sandbox;
  Installation installation{sandbox};
  TestDbgHelp stand_in;
  host_play::DebuggedCrash crash;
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

// Loads as the module makes them, through either entry; with `fail_loads`
// each fails as if no such file existed.
class LoadRecorder {
 public:
  // With `fail_loads`, every load in scope fails as if there were no file.
  explicit LoadRecorder(bool fail_loads = false)
      : fail_loads_(fail_loads),
        plain_(ThisModule(), [this](LPCWSTR path) { return Record(path) ? plain_.original()(path) : nullptr; }),
        extended_(ThisModule(), [this](LPCWSTR path, HANDLE file, DWORD flags) {
          return Record(path) ? extended_.original()(path, file, flags) : nullptr;
        }) {}
  LoadRecorder(const LoadRecorder&) = delete;
  LoadRecorder& operator=(const LoadRecorder&) = delete;
  // Either entry may be missing from the import table when the library
  // calls only the other; the recorded calls then show it.
  bool installed() const { return plain_.installed() || extended_.installed(); }

  // The dbghelp.dll paths loaded, in order.
  std::vector<std::wstring> DbgHelpLoads() const {
    std::vector<std::wstring> paths;
    for (const std::wstring& path : loads_) {
      if (EndsWith(path, L"\\dbghelp.dll")) paths.push_back(path);
    }
    return paths;
  }
  void Forget() { loads_.clear(); }

 private:
  // False when the load is to fail.
  bool Record(LPCWSTR path) {
    loads_.push_back(path ? path : L"");
    if (!fail_loads_) return true;
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }

  // Before the hooks: a hook may be called as soon as it is in.
  const bool fail_loads_;
  std::vector<std::wstring> loads_;
  ScopedImportHook<&::LoadLibraryW> plain_;
  ScopedImportHook<&::LoadLibraryExW> extended_;
};

// Readings of the local clock, which only naming the dump makes, counted
// while in scope.
class ClockReadings {
 public:
  ClockReadings()
      : hook_(ThisModule(), [this](LPSYSTEMTIME time) {
          ++readings_;
          hook_.original()(time);
        }) {}
  ClockReadings(const ClockReadings&) = delete;
  ClockReadings& operator=(const ClockReadings&) = delete;

  bool installed() const { return hook_.installed(); }
  int count() const { return readings_; }

 private:
  int readings_ = 0;
  ScopedImportHook<&::GetLocalTime> hook_;
};

// The first `count` draws of the C runtime's generator seeded with `seed`,
// each as its last decimal digit: the oracle of the referenced-memory draw.
inline std::vector<int> CrtDigits(unsigned seed, int count) {
  std::srand(seed);
  std::vector<int> digits;
  for (int i = 0; i < count; ++i) digits.push_back(std::rand() % 10);
  return digits;
}

}  // namespace lumora::test
