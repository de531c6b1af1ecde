// lumorawer-doctor.exe, run for real as its own process against a setup of
// this test's own: the module, the reporter and the doctor copied into a
// program folder, the registry values in a RegistrySandbox that the doctor
// reads through its --registry-from switch (the switch support uses for a
// customer's exported settings), its temporary directory a folder of the
// test's. One broken thing at a time must change exactly the lines it
// breaks. The Windows-build rule is checked in-process, where RtlGetVersion
// can be intercepted.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "doctor/checks.h"
#include "lumora/wer_suite.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/import_hook.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

constexpr wchar_t kSuiteKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";
constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr wchar_t kWerPolicyKey[] = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";

using Statuses = std::map<std::wstring, std::wstring>;  // check -> "ok" | "warn" | "FAIL"

// The build this Windows (or Wine prefix) reports, asked directly.
DWORD PlatformBuild() {
  using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  auto get = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  RTL_OSVERSIONINFOW information = {};
  information.dwOSVersionInfoSize = sizeof(information);
  return get != nullptr && get(&information) == 0 ? information.dwBuildNumber : 0;
}

// A suite installed as the shipping guide says, registered per machine and,
// where WER reads the per-user list (build 19041 on), per user too; a doctor
// beside its DLL. (Wine's prefix here answers build 7601: both sides of the
// per-user rule are checked in-process below.)
struct DoctorSetup {
  OrdinaryHostTokenInChildren ordinary_token;
  ScratchDir dir{L"doctor"};
  RegistrySandbox registry;
  std::wstring root = dir.Make(L"Lumora");
  std::wstring program = dir.Make(L"Lumora\\lumora6");
  std::wstring dll = program + L"\\lumorawer.dll";
  std::wstring reporter = program + L"\\dorederevoziva.exe";
  std::wstring doctor = program + L"\\lumorawer-doctor.exe";
  std::wstring temp = dir.Make(L"temp") + L"\\";

  bool Build() {
    return registry.ok() && CopyFileTo(BinPath(L"lumorawer.dll"), dll) &&
           CopyFileTo(BinPath(L"dorederevoziva.exe"), reporter) &&
           CopyFileTo(BinPath(L"lumorawer-doctor.exe"), doctor) &&
           SetString(registry.machine(), kSuiteKey, L"InstallRoot", root) == ERROR_SUCCESS &&
           SetDword(registry.machine(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS &&
           (PlatformBuild() < 19041 || SetDword(registry.user(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS);
  }

  ChainRun Run(const std::wstring& arguments) const {
    return RunChain(L"\"" + doctor + L"\" --registry-from " + registry.root() + L" " + arguments, dir,
                    {{L"TMP", temp}, {L"TEMP", temp}});
  }
};

// The findings of a --json run, parsed; fails the test when they do not parse.
std::vector<JsonValue> Findings(const ChainRun& run) {
  JsonValue document;
  std::string error;
  EXPECT_TRUE(ParseJson(Narrow(run.Text()), document, error)) << error << "\n" << run.Transcript();
  EXPECT_EQ(document.kind, JsonValue::Kind::kArray);
  for (const JsonValue& item : document.items) {
    EXPECT_EQ(item.kind, JsonValue::Kind::kObject);
    EXPECT_EQ(item.members.size(), 4u) << "check, status, finding, advice";
  }
  return document.items;
}

Statuses StatusesOf(const std::vector<JsonValue>& findings) {
  Statuses statuses;
  for (const JsonValue& item : findings) statuses[item.StringOf(L"check")] = item.StringOf(L"status");
  return statuses;
}

const JsonValue* FindingOf(const std::vector<JsonValue>& findings, const std::wstring& check) {
  for (const JsonValue& item : findings) {
    if (item.StringOf(L"check") == check) return &item;
  }
  return nullptr;
}

// Under an emulator there is no WerSvc to ask; the line must say so as warn.
void ExpectServiceLineHonest(const std::vector<JsonValue>& findings) {
  const JsonValue* service = FindingOf(findings, L"wer.service");
  ASSERT_NE(service, nullptr);
  if (service->StringOf(L"status") != L"ok") {
    EXPECT_EQ(service->StringOf(L"status"), L"warn");
    EXPECT_NE(service->StringOf(L"finding").find(L"not checked"), std::wstring::npos);
  }
}

const Statuses kHealthy = {
    {L"module", L"ok"},
    {L"registration.machine", L"ok"},
    {L"registration.user", L"ok"},
    {L"registration.stale", L"ok"},
    {L"wer.disabled", L"ok"},
    {L"wer.excluded", L"ok"},
    {L"install.directory", L"ok"},
    {L"install.per-user", L"ok"},
    {L"install.reporter", L"ok"},
    {L"install.dbghelp", L"ok"},
    {L"dump.policy", L"ok"},
    {L"dump.temp", L"ok"},
};

Statuses WithoutService(Statuses statuses) {
  statuses.erase(L"wer.service");
  return statuses;
}

TEST(Doctor, HealthySetupIsAllOkAndExitsZero) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const std::vector<JsonValue> findings = Findings(run);
  EXPECT_EQ(WithoutService(StatusesOf(findings)), kHealthy);
  ExpectServiceLineHonest(findings);

  // What the lines say, not only their status.
  EXPECT_EQ(FindingOf(findings, L"module")->StringOf(L"finding"),
            setup.dll + L": PE32 (i386) DLL, exports the three callbacks, version 6.0.0.0");
  EXPECT_EQ(FindingOf(findings, L"install.directory")->StringOf(L"finding"),
            setup.root + L"\\lumora6 (from InstallRoot in HKLM)");
  EXPECT_EQ(FindingOf(findings, L"install.reporter")->StringOf(L"finding"), setup.reporter + L" exists");
  EXPECT_EQ(FindingOf(findings, L"dump.temp")->StringOf(L"finding").substr(0, setup.temp.size() + 12),
            setup.temp + L" is writable");
  for (const JsonValue& item : findings) {
    if (item.StringOf(L"status") == L"ok") {
      EXPECT_EQ(item.StringOf(L"advice"), L"") << Narrow(item.StringOf(L"check"));
    }
  }
}

// One broken thing at a time: exactly these lines change.
TEST(Doctor, EachBrokenThingChangesExactlyItsOwnLines) {
  struct Case {
    const char* name;
    std::function<bool(DoctorSetup&)> Break;
    Statuses changed;
    DWORD exit_code;
    std::wstring says;  // in the finding of the first changed line (the cause, not only the status)
  };
  const Case cases[] = {
      {"not registered",
       [](DoctorSetup& s) {
         const LONG user = DeleteTree(s.registry.user(), suite::kWerModulesKey);
         return DeleteTree(s.registry.machine(), suite::kWerModulesKey) == ERROR_SUCCESS &&
                (user == ERROR_SUCCESS || user == ERROR_FILE_NOT_FOUND);
       },
       {{L"registration.machine", L"FAIL"}, {L"registration.user", L"FAIL"}},
       1,
       L"not listed under HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules"},
      {"per-machine value of the wrong type",
       [](DoctorSetup& s) { return SetString(s.registry.machine(), suite::kWerModulesKey, s.dll, L"0") == 0; },
       {{L"registration.machine", L"FAIL"}},
       1,
       L"(32-bit view) as REG_SZ: WER needs REG_DWORD"},
      {"stale entry of an earlier installation",
       [](DoctorSetup& s) {
         return SetDword(s.registry.machine(), suite::kWerModulesKey, s.dir.Join(L"Old\\lumorawer.dll"), 0) == 0;
       },
       {{L"registration.stale", L"warn"}},
       0,
       L"Old\\lumorawer.dll under HKLM (32-bit view) (missing file)"},
      {"entry naming another copy of the module",
       [](DoctorSetup& s) {
         const std::wstring copy = s.dir.Make(L"Copy") + L"\\lumorawer.dll";
         return CopyFileTo(BinPath(L"lumorawer.dll"), copy) &&
                SetDword(s.registry.machine(), suite::kWerModulesKey, copy, 0) == 0;
       },
       {{L"registration.stale", L"warn"}},
       0,
       L"Copy\\lumorawer.dll under HKLM (32-bit view) (another copy of lumorawer.dll)"},
      {"WER disabled by policy",
       [](DoctorSetup& s) { return SetDword(s.registry.machine(), kWerPolicyKey, L"Disabled", 1) == 0; },
       {{L"wer.disabled", L"FAIL"}},
       1,
       L"HKLM\\Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting\\Disabled = 1"},
      {"a suite image excluded",
       [](DoctorSetup& s) {
         return SetDword(s.registry.user(), std::wstring(kWerKey) + L"\\ExcludedApplications", L"TAVI.exe", 1) == 0;
       },
       {{L"wer.excluded", L"FAIL"}},
       1,
       L"tavi.exe under HKCU\\Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications"},
      {"reporter missing",
       [](DoctorSetup& s) { return ::DeleteFileW(s.reporter.c_str()) != FALSE; },
       {{L"install.reporter", L"FAIL"}},
       1,
       L"which does not exist: WER's start fails"},
      {"installation root pointing at a missing folder",
       [](DoctorSetup& s) {
         return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", s.dir.Join(L"Gone")) == 0;
       },
       {{L"install.directory", L"warn"}},
       0,
       L"\\Gone, which does not exist"},
      {"temporary directory not writable (a file, not a folder)",
       [](DoctorSetup& s) {
         s.temp = s.dir.Join(L"not-a-folder") + L"\\";
         return WriteTextFile(s.dir.Join(L"not-a-folder"), "x");
       },
       {{L"dump.temp", L"FAIL"}},
       1,
       L"is not writable (error "},
      {"a DLL that is not PE32 (i386)",
       [](DoctorSetup& s) {
         std::string bytes = ReadFileBytes(s.dll);
         DWORD pe = 0;
         if (bytes.size() < 0x40) return false;
         std::memcpy(&pe, bytes.data() + 0x3C, sizeof(pe));
         if (bytes.size() < pe + 6) return false;
         bytes[pe + 4] = '\x64';  // IMAGE_FILE_MACHINE_AMD64, 0x8664
         bytes[pe + 5] = '\x86';
         return WriteTextFile(s.dll, bytes);
       },
       {{L"module", L"FAIL"}},
       1,
       L"is not a 32-bit (PE32, i386) DLL: machine 0x00008664"},
      {"a DLL that lacks the callbacks",
       [](DoctorSetup& s) { return CopyFileTo(BinPath(L"plain_probe.dll"), s.dll); },
       {{L"module", L"FAIL"}},
       1,
       L"missing: OutOfProcessExceptionEventCallback, OutOfProcessExceptionEventSignatureCallback, "
       L"OutOfProcessExceptionEventDebuggerLaunchCallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorSetup setup;
    ASSERT_TRUE(setup.Build());
    ASSERT_TRUE(c.Break(setup));
    const ChainRun run = setup.Run(L"--json");
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.exit_code, c.exit_code);
    const std::vector<JsonValue> findings = Findings(run);
    Statuses expected = kHealthy;
    for (const auto& [check, status] : c.changed) expected[check] = status;
    EXPECT_EQ(WithoutService(StatusesOf(findings)), expected);
    ExpectServiceLineHonest(findings);
    for (const auto& [check, status] : c.changed) {
      const JsonValue* line = FindingOf(findings, check);
      ASSERT_NE(line, nullptr);
      EXPECT_FALSE(line->StringOf(L"advice").empty()) << "a warn or FAIL says what to do";
    }
    const JsonValue* first = FindingOf(findings, c.changed.begin()->first);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->StringOf(L"finding").find(c.says), std::wstring::npos) << Narrow(first->StringOf(L"finding"));
  }
}

// WER reads the per-user list from Windows 10 build 19041 on; the build comes
// from RtlGetVersion, fixed here on both sides of that line.
DWORD g_build = 0;
LONG WINAPI FixedVersion(PRTL_OSVERSIONINFOW information) {
  information->dwMajorVersion = 10;
  information->dwMinorVersion = 0;
  information->dwBuildNumber = g_build;
  return 0;
}

TEST(Doctor, PerUserRegistrationCountsFromBuild19041On) {
  struct Case {
    DWORD build;
    bool per_machine;
    const wchar_t* machine;
    const wchar_t* user;
  };
  const Case cases[] = {
      {19040, false, L"ok", L"FAIL"},
      {19041, false, L"ok", L"ok"},
      {22631, false, L"ok", L"ok"},
      {17763, true, L"ok", L"FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    RegistrySandbox registry;
    ASSERT_TRUE(registry.ok());
    const std::wstring dll = BinPath(L"lumorawer.dll");
    ASSERT_EQ(SetDword(registry.user(), suite::kWerModulesKey, dll, 0), ERROR_SUCCESS);
    if (c.per_machine) {
      ASSERT_EQ(SetDword(registry.machine(), suite::kWerModulesKey, dll, 0), ERROR_SUCCESS);
    }
    g_build = c.build;
    ScopedImportHook hook(ThisModule(), "ntdll.dll", "RtlGetVersion", &FixedVersion);
    ASSERT_TRUE(hook.installed());
    ASSERT_EQ(doctor::WindowsBuildNumber(), c.build);
    std::map<std::wstring, doctor::Finding> lines;
    for (const doctor::Finding& finding : doctor::CheckRegistration(dll)) lines[finding.check] = finding;
    EXPECT_EQ(doctor::StatusText(lines[L"registration.machine"].status), std::wstring(c.machine));
    EXPECT_EQ(doctor::StatusText(lines[L"registration.user"].status), std::wstring(c.user));
    if (std::wstring(c.user) == L"FAIL") {
      EXPECT_NE(lines[L"registration.user"].finding.find(L"build " + std::to_wstring(c.build)), std::wstring::npos)
          << Narrow(lines[L"registration.user"].finding);
    }
  }
}

TEST(Doctor, BadUsageIsOneLineAndExitCodeTwo) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  ASSERT_TRUE(WriteTextFile(setup.dir.Join(L"notes.txt"), "not a module"));
  const struct {
    std::wstring arguments;
    std::wstring line;
  } cases[] = {
      {L"--frobnicate", L"lumorawer-doctor: unknown switch --frobnicate"},
      {L"--dll " + setup.dir.Join(L"notes.txt"),
       L"lumorawer-doctor: " + setup.dir.Join(L"notes.txt") + L" is not a DLL"},
      {L"--dll " + setup.dir.Join(L"absent.dll"),
       L"lumorawer-doctor: " + setup.dir.Join(L"absent.dll") + L" is not a DLL"},
      {L"--launch", L"lumorawer-doctor: --launch and --buffer go with --simulate"},
  };
  for (const auto& c : cases) {
    const ChainRun run = setup.Run(c.arguments);
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.exit_code, 2u);
    ASSERT_EQ(run.lines.size(), 1u) << "one line";
    EXPECT_EQ(run.lines[0].substr(0, run.lines[0].find(L" (usage: ")), c.line);
  }
}

// The text report's line for `check`: "<status> <check> <finding>".
std::wstring TextLine(const ChainRun& run, const std::wstring& check, std::wstring* status = nullptr) {
  for (const std::wstring& line : run.lines) {
    if (line.size() < 6 || line.compare(6, check.size() + 1, check + L" ") != 0) continue;
    if (status) *status = line.substr(0, line.find(L' '));
    const size_t text = line.find_first_not_of(L' ', 6 + check.size());
    return text == std::wstring::npos ? std::wstring() : line.substr(text);
  }
  return L"<no line " + check + L">";
}

bool NoCopyLeft(const std::wstring& temp) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((temp + L"lumora-doctor-*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;
  ::FindClose(find);
  return false;
}

TEST(Doctor, SimulatedSuiteCrashIsClaimedDumpedAndItsReporterStartsAndConfirms) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--simulate tavi.exe --launch");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);

  std::wstring status;
  const std::wstring crash = TextLine(run, L"simulate.crash", &status);
  EXPECT_EQ(status, L"ok");
  EXPECT_EQ(crash.substr(0, crash.find(L" (process ")),
            setup.temp + L"lumora-doctor-" +
                crash.substr(setup.temp.size() + 14, crash.find(L'\\', setup.temp.size()) - setup.temp.size() - 14) +
                L"\\tavi.exe");
  EXPECT_NE(crash.find(L"stopped at its exception 0xC0000005 at 0x"), std::wstring::npos);
  EXPECT_EQ(TextLine(run, L"simulate.claim", &status), L"claimed: tavi.exe");
  EXPECT_EQ(status, L"ok");

  // The dump, read back from the file the line names.
  const std::wstring dump = TextLine(run, L"simulate.dump", &status);
  EXPECT_EQ(status, L"ok");
  const std::wstring dump_path = dump.substr(0, dump.find(L", "));
  EXPECT_EQ(dump_path.substr(0, setup.temp.size()), setup.temp) << "the doctor's temporary directory";
  const std::string bytes = ReadFileBytes(dump_path);
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  DWORD type = 0;
  std::memcpy(&type, bytes.data() + 24, sizeof(type));
  EXPECT_TRUE(type == 0x1920 || type == 0x1960) << type;
  wchar_t expected_tail[64] = {};
  std::swprintf(expected_tail, 64, L", %u bytes, type 0x%08X", static_cast<unsigned>(bytes.size()),
                static_cast<unsigned>(type));
  EXPECT_EQ(dump.substr(dump_path.size()), expected_tail);

  // The reporter form, started with WER's two values, and confirming.
  const std::wstring line = TextLine(run, L"simulate.line", &status);
  EXPECT_EQ(status, L"ok");
  const std::wstring reporter_form = L"\"" + setup.reporter + L"\" -pid=%ld -tid=";
  EXPECT_EQ(line.substr(0, reporter_form.size()), reporter_form);
  EXPECT_NE(line.find(L" -module=tavi -event=%ld -werdumpname=" + dump_path.substr(setup.temp.size()) + L" -werpid="),
            std::wstring::npos);
  EXPECT_TRUE(run.Find(L"[dorederevoziva] result: all checks passed"));
  EXPECT_FALSE(run.AnyContains(L"[dorederevoziva] FAILED"));
  const std::wstring launched = TextLine(run, L"simulate.launch", &status);
  EXPECT_EQ(status, L"ok");
  EXPECT_NE(launched.find(L"the event was signalled; exit code 0"), std::wstring::npos);
  EXPECT_EQ(run.processes, 3u) << "the doctor, its crashed copy and the reporter";
  EXPECT_TRUE(NoCopyLeft(setup.temp));
}

TEST(Doctor, SimulatedInstallerCrashInAFolderWithABlankAndAPercentGetsItsRestartLine) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  setup.temp = setup.dir.Make(L"Temp 100%") + L"\\";
  const ChainRun run = setup.Run(L"--json --simulate setup.exe");
  SCOPED_TRACE(run.Transcript());
  const std::vector<JsonValue> findings = Findings(run);
  const Statuses statuses = StatusesOf(findings);
  EXPECT_EQ(statuses.at(L"simulate.crash"), L"ok");
  EXPECT_EQ(statuses.at(L"simulate.claim"), L"ok") << "claimed through its installer mutex";
  EXPECT_EQ(statuses.at(L"simulate.dump"), L"ok");
  ASSERT_NE(FindingOf(findings, L"simulate.line"), nullptr);
  EXPECT_EQ(statuses.at(L"simulate.line"), L"ok");
  EXPECT_EQ(run.exit_code, 0u);

  // The installer's own path, quoted, and read as WER's printf-style filling
  // reads it ("%%" is one "%").
  const std::wstring line = FindingOf(findings, L"simulate.line")->StringOf(L"finding");
  ASSERT_EQ(line.substr(0, 1), L"\"");
  std::wstring program = line.substr(1, line.find(L'"', 1) - 1);
  for (size_t at = program.find(L"%%"); at != std::wstring::npos; at = program.find(L"%%", at + 1))
    program.erase(at, 1);
  const std::wstring crash = FindingOf(findings, L"simulate.crash")->StringOf(L"finding");
  EXPECT_EQ(program, crash.substr(0, crash.find(L" (process ")));
  EXPECT_EQ(program.substr(0, setup.temp.size()), setup.temp);
  EXPECT_EQ(program.substr(program.size() - 10), L"\\setup.exe");
  EXPECT_NE(line.find(L"\" -crashdmp -pid=%ld -tid="), std::wstring::npos);
  EXPECT_NE(line.find(L" -module=installer -event=%ld -werdumpname="), std::wstring::npos);
  EXPECT_TRUE(NoCopyLeft(setup.temp));
}

TEST(Doctor, SimulatedCrashOutsideTheSuiteIsNotClaimedAndWritesNoDump) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json --simulate other.exe");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const std::vector<JsonValue> findings = Findings(run);
  Statuses expected = kHealthy;
  expected[L"simulate.crash"] = L"ok";
  expected[L"simulate.claim"] = L"ok";
  EXPECT_EQ(WithoutService(StatusesOf(findings)), expected) << "no dump and no line to report";
  EXPECT_EQ(FindingOf(findings, L"simulate.claim")->StringOf(L"finding").substr(0, 24), L"not claimed: other.exe i");
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((setup.temp + L"*.dmp").c_str(), &data);
  EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "a dump was written";
  if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  EXPECT_TRUE(NoCopyLeft(setup.temp));
}

// --buffer: the debugger-launch buffer the simulated host passes. A line that
// does not fit gets WER's own reporting, and the doctor says so as a FAIL.
TEST(Doctor, SimulatedCrashWithABufferTooSmallForTheLineReportsWersOwnHandling) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json --simulate tavi.exe --buffer 40");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 1u);
  const std::vector<JsonValue> findings = Findings(run);
  const Statuses statuses = StatusesOf(findings);
  EXPECT_EQ(statuses.at(L"simulate.claim"), L"ok");
  EXPECT_EQ(statuses.at(L"simulate.line"), L"FAIL");
  EXPECT_EQ(statuses.count(L"simulate.dump"), 0u);
  const std::wstring line = FindingOf(findings, L"simulate.line")->StringOf(L"finding");
  EXPECT_EQ(line.substr(0, 34), L"the module answered 0x8007007A (a ");
  EXPECT_NE(line.find(L" characters for a buffer of 40): WER reverts to its default crash reporting, no reporter "
                      L"starts"),
            std::wstring::npos)
      << Narrow(line);
}

// --pid: the temporary directory's free space against a running process.
TEST(Doctor, PidAddsTheFreeSpaceLineForThatProcess) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  ChildProcess tavi;
  ASSERT_TRUE(tavi.Start(PuppetAs(setup.dir, L"tavi.exe"), L"--wait"));
  const ChainRun run = setup.Run(L"--json --pid " + std::to_wstring(tavi.pid()));
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const std::vector<JsonValue> findings = Findings(run);
  Statuses expected = kHealthy;
  expected[L"dump.space"] = L"ok";
  EXPECT_EQ(WithoutService(StatusesOf(findings)), expected);
  const std::wstring space = FindingOf(findings, L"dump.space")->StringOf(L"finding");
  const std::wstring head = L"process " + std::to_wstring(tavi.pid()) + L" has ";
  ASSERT_EQ(space.substr(0, head.size()), head);
  EXPECT_GT(std::wcstoul(space.c_str() + head.size(), nullptr, 10), 0ul) << "a running process commits memory";

  const ChainRun gone = setup.Run(L"--json --pid 4294967292");
  const std::vector<JsonValue> gone_findings = Findings(gone);
  EXPECT_EQ(StatusesOf(gone_findings).at(L"dump.space"), L"warn");
  EXPECT_EQ(gone.exit_code, 0u);
}

}  // namespace
}  // namespace lumora::test
