// The minidump of a real crash: with which type and arguments, the questions
// the policy is asked on every write, and the one retry with the smaller type
// (which dbghelp.dll writes it: dbghelp_choice_test.cpp; into which file:
// dump_file_test.cpp).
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

#include "common/scoped_resource.h"
#include "common/wer.h"
#include "dump/dump_file_name.h"
#include "dump/dump_policy.h"
#include "host_play/output_line.h"
#include "host_play/dump_files.h"
#include "host_play/debugged_crash.h"
#include "support/stand_in_dbghelp.h"
#include "dump/minidump_writer.h"
#include "install/interactive_user.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"
#include "support/win32_error.h"

namespace lumora::test {
namespace {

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
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", c.fulldump));
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", c.refproportion));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.Tag(L"decision");
  stand_in.FailFirstCalls(c.failing_calls);
  host_play::DebuggedCrash crash;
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
  EXPECT_EQ(expected_file, ReadFileBytes(host_play::TempDirectory() + GetDumpFileName()));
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

// Appends one line to the stand-in's log, so that the recorders' lines and
// its calls form one timeline.
void Note(HANDLE timeline, const std::string& line) {
  DWORD written = 0;
  ::WriteFile(timeline, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

TEST(WriteCrashMinidump, AsksForTheDrawThenTheFullDumpSwitchOnEveryWriteAndTheSwitchAgainBeforeTheRetry) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", L"1"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", L"5"));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.FailFirstCalls(1);  // of each loaded instance, so of each write
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  const ScopedHandle log_file(::CreateFileW(stand_in.log().c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(log_file) << Win32Error("CreateFileW");
  // One second after the Unix epoch, in 100 ns units since 1601.
  const unsigned long long one_second_after_epoch = 116444736000000000ULL + 10000000ULL;
  FILETIME fixed_now = {};
  fixed_now.dwLowDateTime = static_cast<DWORD>(one_second_after_epoch);
  fixed_now.dwHighDateTime = static_cast<DWORD>(one_second_after_epoch >> 32);
  BOOL first = FALSE;
  BOOL second = FALSE;
  {
    // Pass-through recorders, but for the clock, which answers the fixed time.
    ScopedImportHook<&::RegQueryValueExW> query(
        ThisModule(), [&](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
          Note(log_file.get(), "event=query name=" + host_play::Narrow(name ? name : L"") + "\n");
          return query.original()(key, name, reserved, type, data, size);
        });
    ScopedImportHook<&::PathFileExistsW> exists(ThisModule(), [&](LPCWSTR path) {
      if (path && EndsWith(path, L"\\dodaredad+.exe")) Note(log_file.get(), "event=viewer\n");
      return exists.original()(path);
    });
    ScopedImportHook<&::CreateFileW> create(
        ThisModule(), [&](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
          if (path && EndsWith(path, L".dmp")) {
            char line[256] = {};
            std::snprintf(line, sizeof(line),
                          "event=create access=0x%lX share=%lu security=%p disposition=%lu flags=0x%lX template=%p\n",
                          static_cast<unsigned long>(access), static_cast<unsigned long>(share),
                          static_cast<void*>(security), static_cast<unsigned long>(disposition),
                          static_cast<unsigned long>(flags), template_file);
            Note(log_file.get(), line);
            Note(log_file.get(), "event=path path=" + host_play::Narrow(path) + "\n");
          }
          return create.original()(path, access, share, security, disposition, flags, template_file);
        });
    ScopedImportHook<&::GetSystemTimeAsFileTime> clock(ThisModule(), [&](LPFILETIME now) {
      Note(log_file.get(), "event=clock\n");
      *now = fixed_now;
    });
    ASSERT_TRUE(query.installed() && exists.installed() && create.installed() && clock.installed());
    first = WriteCrashMinidump(info);
    second = WriteCrashMinidump(info);
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  std::vector<std::string> timeline;
  std::vector<LogEntry> creates;
  std::vector<std::string> paths;
  for (const LogEntry& entry : stand_in.Entries()) {
    const std::string event = host_play::Narrow(entry.Has(L"event") ? entry.One(L"event") : L"");
    if (entry.Has(L"call")) {
      timeline.push_back("dump " + host_play::Narrow(entry.One(L"type")));
    } else if (event.empty()) {
      continue;
    } else if (event == "query") {
      const std::string name = host_play::Narrow(entry.Has(L"name") ? entry.One(L"name") : L"");
      if (name == "fulldump" || name == "refproportion") timeline.push_back("read " + name);
    } else if (event == "create") {
      timeline.push_back("create");
      creates.push_back(entry);
    } else if (event == "path") {
      paths.push_back(host_play::Narrow(entry.One(L"path")));
    } else {
      timeline.push_back(event);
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
  EXPECT_EQ(std::vector<std::string>(3, host_play::Narrow(host_play::TempDirectory() + GetDumpFileName())), paths);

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

TEST(WriteCrashMinidump, AFileThatCannotBeEmptiedAfterAFailedAttemptGetsNoRetry) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  ASSERT_EQ(ERROR_SUCCESS, SetString(setup.sandbox.user(), kSuiteKey, L"refproportion", L"0"));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;
  stand_in.Tag(L"kept");
  stand_in.FailFirstCalls(1);
  const std::wstring dump = host_play::TempDirectory() + GetDumpFileName();

  // The calls that empty the file before the retry, failing as documented.
  enum class Failing { kSetFilePointerEx, kSetEndOfFile };
  const struct {
    const char* function;
    Failing failing;
  } cases[] = {{"SetFilePointerEx", Failing::kSetFilePointerEx}, {"SetEndOfFile", Failing::kSetEndOfFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case is a first write of its own: no earlier dump to reopen.
    ::DeleteFileW(dump.c_str());
    ::DeleteFileW(stand_in.log().c_str());
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = TRUE;
    {
      std::unique_ptr<ScopedImportHook<&::SetFilePointerEx>> move;
      std::unique_ptr<ScopedImportHook<&::SetEndOfFile>> cut;
      if (c.failing == Failing::kSetFilePointerEx) {
        move = std::make_unique<ScopedImportHook<&::SetFilePointerEx>>(
            ThisModule(), [](HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD) -> BOOL {
              ::SetLastError(ERROR_INVALID_PARAMETER);
              return FALSE;
            });
      } else {
        cut = std::make_unique<ScopedImportHook<&::SetEndOfFile>>(ThisModule(), [](HANDLE) -> BOOL {
          ::SetLastError(ERROR_DISK_FULL);
          return FALSE;
        });
      }
      ASSERT_TRUE(move ? move->installed() : cut->installed());
      result = WriteCrashMinidump(info);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(handles_before, CountOwnHandles()) << "file closed and library freed";
    EXPECT_FALSE(IsLoaded(installation.dbghelp()));
    EXPECT_EQ(1u, stand_in.Calls().size()) << "no second attempt into a file that was not emptied";
    EXPECT_EQ(Marker("kept", 1, kDumpTypeBase, true), ReadFileBytes(dump));
  }
}

}  // namespace
}  // namespace lumora::test
