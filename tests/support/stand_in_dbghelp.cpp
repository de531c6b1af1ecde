#include "support/stand_in_dbghelp.h"

#include <cstdio>
#include <cwchar>

#include "host_play/output_line.h"

namespace lumora::test {
namespace {

constexpr const wchar_t* kSwitches[] = {L"LUMORA_TEST_DBGHELP_LOG", L"LUMORA_TEST_DBGHELP_FAIL",
                                        L"LUMORA_TEST_DBGHELP_FORWARD", L"LUMORA_TEST_DBGHELP_TAG"};

unsigned long long OneValue(const LogEntry& entry, const char* key, bool always_hex) {
  const std::vector<std::wstring> values = entry.All(host_play::Widen(key));
  if (values.size() != 1) return ~0ULL;
  return std::wcstoull(values[0].c_str(), nullptr, always_hex || values[0].rfind(L"0x", 0) == 0 ? 16 : 10);
}

}  // namespace

unsigned long long Number(const LogEntry& entry, const char* key) { return OneValue(entry, key, false); }

unsigned long long Pointer(const LogEntry& entry, const char* key) { return OneValue(entry, key, true); }

TestDbgHelp::TestDbgHelp() : folder_(L"dbghelp-log") {
  log_ = folder_.Join(L"calls.log");
  ::SetEnvironmentVariableW(kSwitches[0], log_.c_str());
}

TestDbgHelp::~TestDbgHelp() {
  for (const wchar_t* name : kSwitches) ::SetEnvironmentVariableW(name, nullptr);
}

void TestDbgHelp::FailFirstCalls(int count) const {
  ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_FAIL", std::to_wstring(count).c_str());
}

void TestDbgHelp::Forward() const { ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_FORWARD", L"1"); }

void TestDbgHelp::Tag(const wchar_t* tag) const { ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_TAG", tag); }

std::vector<LogEntry> TestDbgHelp::Entries() const { return ProbeReport::RecordsFromText(ReadFileBytes(log_)); }

std::vector<LogEntry> TestDbgHelp::Calls() const {
  std::vector<LogEntry> calls;
  for (const LogEntry& entry : Entries()) {
    if (entry.Has(L"call")) calls.push_back(entry);
  }
  return calls;
}

std::string Marker(const char* tag, int call, DWORD type, bool failed) {
  char line[128] = {};
  std::snprintf(line, sizeof(line), "%s call=%d type=0x%lX %s\n", tag, call, static_cast<unsigned long>(type),
                failed ? "failed" : "written");
  return line;
}

void ExpectCrashArguments(const LogEntry& call, const host_play::DebuggedCrash& crash,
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

bool StartCrash(host_play::DebuggedCrash& crash) { return crash.Start(BinPath(L"puppet.exe"), L"--crash"); }

testing::AssertionResult StandInCrash::Ready(bool place_dbghelp) {
  if (!sandbox.ok()) return testing::AssertionFailure() << "no registry sandbox";
  if (installation.status != ERROR_SUCCESS)
    return testing::AssertionFailure() << "InstallRoot not written: " << installation.status;
  if (place_dbghelp && !installation.Place(BinPath(L"dbghelp.dll")))
    return testing::AssertionFailure() << "the stand-in dbghelp.dll not placed: " << ::GetLastError();
  if (!StartCrash(crash)) return testing::AssertionFailure() << "the puppet did not crash: " << ::GetLastError();
  info = crash.WerInformation();
  return testing::AssertionSuccess();
}

}  // namespace lumora::test
