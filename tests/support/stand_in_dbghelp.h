// The stand-in dbghelp.dll (tests/dlls/dbghelp.cpp) in a sandboxed suite
// installation, as the dump writer's cases use it: how it behaves, its log
// read back, and a crashed puppet with WER's record of it. What these cases
// use beside it lives in files of its own: the installation
// (suite_installation.h), the minidump reader (minidump_reader.h), the load
// and clock interceptions (load_recorder.h, clock_readings.h), the handle
// baseline (process_wide_keys.h) and the C runtime's draws (crt_draws.h).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry.h"
#include "common/wer.h"
#include "support/clock_readings.h"
#include "support/crt_draws.h"
#include "support/load_recorder.h"
#include "support/loaded_image.h"
#include "support/minidump_reader.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/process_wide_keys.h"
#include "support/registry_sandbox.h"
#include "support/suite_installation.h"
#include "host_play/debugged_crash.h"

namespace lumora::test {

// One line of the shared log: a record of blank-separated "key=value"
// words, read with the kit's probe parser.
using LogEntry = ProbeReport;

// The value of `key` as a number (hexadecimal after "0x"); all ones when the
// record does not give it exactly once.
unsigned long long Number(const LogEntry& entry, const char* key);
// The same for a pointer, which the log writes in hexadecimal without "0x".
unsigned long long Pointer(const LogEntry& entry, const char* key);

// How the stand-in dbghelp behaves in this process, and what it logged.
class TestDbgHelp {
 public:
  TestDbgHelp();
  ~TestDbgHelp();
  TestDbgHelp(const TestDbgHelp&) = delete;
  TestDbgHelp& operator=(const TestDbgHelp&) = delete;

  void FailFirstCalls(int count) const;
  void Forward() const;
  void Tag(const wchar_t* tag) const;

  const std::wstring& log() const { return log_; }
  std::vector<LogEntry> Entries() const;
  std::vector<LogEntry> Calls() const;

 private:
  ScratchDir folder_;
  std::wstring log_;
};

// The marker the stand-in writes into the dump file for one call.
std::string Marker(const char* tag, int call, DWORD type, bool failed);

// What a call must have been handed for this crash, whatever its type.
void ExpectCrashArguments(const LogEntry& call, const host_play::DebuggedCrash& crash,
                          const WER_RUNTIME_EXCEPTION_INFORMATION& info);

bool StartCrash(host_play::DebuggedCrash& crash);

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
  testing::AssertionResult Ready(bool place_dbghelp = true);
};

}  // namespace lumora::test
