// lumorawer-doctor, run for real as its own process against a setup of this
// test's own: the module, the reporter and the doctor copied into a program
// folder, the registry values in a RegistrySandbox, its temporary directory a
// folder of the test's. The shipped doctor's --registry-from only reads
// (it will not run the module under imported settings), so the runs that
// must see the sandbox as this machine's registry use sandboxed_doctor.exe:
// the same code with its registry pointed at the sandbox first. One broken
// thing at a time must change exactly the lines it breaks. The Windows-build
// rule is checked in-process, where RtlGetVersion can be intercepted; the two
// registry views of a 64-bit Windows are written for real in the machine hive
// of the WOW64 prefix.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "doctor/checks.h"
#include "install/file_version.h"
#include "lumora/wer_suite.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

using nlohmann::json;

constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr wchar_t kWerPolicyKey[] = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";

using Statuses = std::map<std::wstring, std::wstring>;  // check -> "ok" | "warn" | "FAIL"

bool RunsUnderWow64() {
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

bool ExpectWow64() { return ::GetEnvironmentVariableW(L"LUMORA_EXPECT_WOW64", nullptr, 0) != 0; }

// The build this Windows (or Wine prefix) reports, asked directly.
DWORD PlatformBuild() {
  auto get = reinterpret_cast<decltype(&::RtlGetVersion)>(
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
  std::wstring arguments;  // more switches for a table row's run

  bool Build() {
    return registry.ok() && CopyFileTo(BinPath(L"lumorawer.dll"), dll) &&
           CopyFileTo(BinPath(L"dorederevoziva.exe"), reporter) &&
           CopyFileTo(BinPath(L"sandboxed_doctor.exe"), doctor) &&
           SetString(registry.machine(), kSuiteKey, L"InstallRoot", root) == ERROR_SUCCESS &&
           SetDword(registry.machine(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS &&
           (PlatformBuild() < 19041 || SetDword(registry.user(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS);
  }

  // The doctor's code with the sandbox as this machine's registry.
  std::vector<std::pair<std::wstring, std::wstring>> environment;  // for the doctor, beside TMP and TEMP
  ChainRun Run(const std::wstring& arguments) const {
    std::vector<std::pair<std::wstring, std::wstring>> variables = {{L"TMP", temp}, {L"TEMP", temp}};
    variables.insert(variables.end(), environment.begin(), environment.end());
    return RunChain(L"\"" + doctor + L"\" --sandbox " + registry.root() + L" " + arguments, dir, variables);
  }
  // The shipped doctor, reading the sandbox as imported settings.
  ChainRun RunImported(const std::wstring& arguments) const {
    return RunChain(
        L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" --registry-from " + registry.root() + L" " + arguments, dir,
        {{L"TMP", temp}, {L"TEMP", temp}});
  }
};

std::wstring Text(const json& value) {
  return value.is_string() ? host_play::Widen(value.get<std::string>()) : std::wstring(L"<not a string>");
}

// A --json run's one object, checked for its frame; its findings.
struct Report {
  json document;
  std::vector<json> findings;

  // The field of the line `check`, or a text that names the missing line.
  // "commands": each command's line, one a line.
  std::wstring Of(const std::wstring& check, const char* field = "finding") const {
    for (const json& item : findings) {
      if (Text(item["check"]) == check && std::string(field) == "commands") {
        std::wstring lines;
        for (const json& command : item.value("commands", json::array())) lines += Text(command["command"]) + L"\n";
        return lines;
      }
      if (Text(item["check"]) == check)
        return item.contains(field) ? Text(item[field]) : L"<no " + host_play::Widen(field) + L">";
    }
    return L"<no line " + check + L">";
  }
  bool Has(const std::wstring& check) const {
    for (const json& item : findings) {
      if (Text(item["check"]) == check) return true;
    }
    return false;
  }
  Statuses StatusesOf() const {
    Statuses statuses;
    for (const json& item : findings) statuses[Text(item["check"])] = Text(item["status"]);
    return statuses;
  }
};

Report Parse(const ChainRun& run) {
  Report report;
  report.document = json::parse(host_play::Narrow(run.Text()), nullptr, false);
  EXPECT_FALSE(report.document.is_discarded()) << run.Transcript();
  if (report.document.is_discarded() || !report.document.is_object()) return report;
  EXPECT_EQ(report.document.value("tool", ""), "lumorawer-doctor");
  EXPECT_EQ(report.document.value("version", ""), "6.0.0.0");
  EXPECT_EQ(report.document.value("exit_code", -1), static_cast<int>(run.exit_code));
  EXPECT_TRUE(report.document["summary"].is_object());
  EXPECT_TRUE(report.document["os"].is_object());
  if (report.document["findings"].is_array()) {
    for (const json& item : report.document["findings"]) {
      EXPECT_TRUE(item.contains("check") && item.contains("status") && item.contains("finding") &&
                  item.contains("advice"));
      report.findings.push_back(item);
    }
  } else {
    ADD_FAILURE() << "no findings array";
  }
  return report;
}

// Lines that describe the machine the test runs on rather than the setup:
// there is no WerSvc under an emulator, and per-user trust follows the test
// process's own token (every token is a full elevated one under Wine).
void ExpectMachineLinesHonest(const Report& report) {
  const std::wstring service = report.Of(L"wer.service", "status");
  if (service != L"ok") {
    EXPECT_EQ(service, L"warn");
    EXPECT_NE(report.Of(L"wer.service").find(L"not checked"), std::wstring::npos);
  }
  const std::wstring trust = report.Of(L"install.per-user", "status");
  EXPECT_TRUE(trust == L"ok" || trust == L"warn") << host_play::Narrow(trust);
}

Statuses OfTheSetup(Statuses statuses) {
  statuses.erase(L"wer.service");
  statuses.erase(L"install.per-user");
  return statuses;
}

const Statuses kHealthy = {
    {L"install.module", L"ok"},
    {L"module", L"ok"},
    {L"registration.machine", L"ok"},
    {L"registration.user", L"ok"},
    {L"registration.stale", L"ok"},
    {L"wer.disabled", L"ok"},
    {L"wer.excluded", L"ok"},
    {L"install.directory", L"ok"},
    // Under Wine a folder's list is its Unix mode: the test's own user, the
    // doctor's, writes the folders it made, and that is not an
    // administrator's write. So its dbghelp.dll is read, never loaded.
    {L"install.writable", L"warn"},
    {L"install.reporter", L"ok"},
    {L"install.dbghelp", L"warn"},
    {L"dump.policy", L"ok"},
    {L"dump.temp", L"ok"},
};

TEST(Doctor, HealthySetupIsAllOkAndExitsZero) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const Report report = Parse(run);
  EXPECT_EQ(OfTheSetup(report.StatusesOf()), kHealthy);
  ExpectMachineLinesHonest(report);

  // What the lines say, not only their status.
  EXPECT_EQ(report.Of(L"install.module"), setup.dll + L" (registered with WER, in the installation directory)");
  EXPECT_EQ(report.Of(L"module"), setup.dll + L": PE32 (i386) DLL, exports the three callbacks, version 6.0.0.0");
  EXPECT_EQ(report.Of(L"module", "path"), setup.dll);
  EXPECT_EQ(report.Of(L"install.directory"), setup.root + L"\\lumora6 (from InstallRoot in HKLM)");
  EXPECT_EQ(report.Of(L"install.reporter"), setup.reporter + L" exists, a PE32 (i386) program");
  EXPECT_EQ(report.Of(L"dump.temp").substr(0, setup.temp.size() + 12), setup.temp + L" is writable");
  EXPECT_EQ(report.Of(L"registration.machine", "value_type"), L"REG_DWORD");
  for (const json& item : report.findings) {
    if (Text(item["status"]) == L"ok") {
      EXPECT_EQ(Text(item["advice"]), L"") << item.dump();
      EXPECT_FALSE(item.contains("commands")) << item.dump();
    }
  }
  EXPECT_EQ(report.document["os"].value("wow64", !ExpectWow64()), ExpectWow64());
  EXPECT_EQ(report.document["registry"].value("source", ""), "this machine");
  EXPECT_EQ(report.document["summary"].value("fail", -1), 0);
  const std::wstring verdict = Text(report.document["summary"]["verdict"]);
  EXPECT_EQ(verdict.substr(0, 36), L"a crash of the suite here is handled") << host_play::Narrow(verdict);
}

// Everyone may write `path`. Wine keeps a file's access list as its Unix
// mode: Everyone's write access becomes the others' write bit, and reads
// back.
bool LetEveryoneWrite(const std::wstring& path) {
  ScopedLocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
                                                              SDDL_REVISION_1, descriptor.put(), nullptr))
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  std::wstring name = path;
  const bool set = ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) &&
                   ::SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                           nullptr) == ERROR_SUCCESS;
  return set;
}

// One broken thing at a time: exactly these lines change.
TEST(Doctor, EachBrokenThingChangesExactlyItsOwnLines) {
  struct Case {
    const char* name;
    std::function<bool(DoctorSetup&)> Break;
    Statuses changed;
    DWORD exit_code;
    std::wstring check;              // the line that must say
    std::wstring says;               // this (the cause, not only the status)
    std::wstring advice_lacks = {};  // neither the line, its advice nor its commands say this
  };
  const std::wstring modules_key = suite::kWerModulesKey;
  const Case cases[] = {
      {"not registered",
       [](DoctorSetup& s) {
         const LONG user = DeleteTree(s.registry.user(), suite::kWerModulesKey);
         return DeleteTree(s.registry.machine(), suite::kWerModulesKey) == ERROR_SUCCESS &&
                (user == ERROR_SUCCESS || user == ERROR_FILE_NOT_FOUND);
       },
       {{L"registration.machine", L"FAIL"}, {L"registration.user", L"FAIL"}},
       1,
       L"registration.machine",
       L"not listed under HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules"},
      {"per-machine value of the wrong type",
       [](DoctorSetup& s) { return SetString(s.registry.machine(), suite::kWerModulesKey, s.dll, L"0") == 0; },
       {{L"registration.machine", L"FAIL"}},
       1,
       L"registration.machine",
       L"listed under HKLM\\" + modules_key + L" as REG_SZ: WER needs REG_DWORD"},
      {"stale entry of an earlier installation, listed once",
       [](DoctorSetup& s) {
         return SetDword(s.registry.machine(), suite::kWerModulesKey, s.dir.Join(L"Old\\lumorawer.dll"), 0) == 0;
       },
       {{L"registration.stale", L"warn"}},
       0,
       L"registration.stale",
       L"other entries: " + std::wstring(L"<dir>") + L"\\Old\\lumorawer.dll under HKLM (does not exist)"},
      {"entry naming another copy of the module: its version, and no claim that a copy takes only its own "
       "installation's crashes",
       [](DoctorSetup& s) {
         const std::wstring copy = s.dir.Make(L"Copy") + L"\\lumorawer.dll";
         return CopyFileTo(BinPath(L"lumorawer.dll"), copy) &&
                SetDword(s.registry.machine(), suite::kWerModulesKey, copy, 0) == 0;
       },
       {{L"registration.stale", L"warn"}},
       0,
       L"registration.stale",
       L"Copy\\lumorawer.dll under HKLM (another copy of lumorawer.dll, version 6.0.0.0, which exists)",
       L"each claims only its own installation's crashes"},
      {"WER disabled by policy",
       [](DoctorSetup& s) { return SetDword(s.registry.machine(), kWerPolicyKey, L"Disabled", 1) == 0; },
       {{L"wer.disabled", L"FAIL"}},
       1,
       L"wer.disabled",
       L"HKLM\\Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting\\Disabled = 1"},
      {"a suite image excluded",
       [](DoctorSetup& s) {
         return SetDword(s.registry.user(), std::wstring(kWerKey) + L"\\ExcludedApplications", L"TAVI.exe", 1) == 0;
       },
       {{L"wer.excluded", L"FAIL"}},
       1,
       L"wer.excluded",
       L"TAVI.exe under HKCU\\Software\\Microsoft\\Windows\\Windows Error Reporting\\ExcludedApplications"},
      {"reporter missing",
       [](DoctorSetup& s) { return ::DeleteFileW(s.reporter.c_str()) != FALSE; },
       {{L"install.reporter", L"FAIL"}},
       1,
       L"install.reporter",
       L"which does not exist: WER's start fails"},
      {"a text file as the reporter",
       [](DoctorSetup& s) { return WriteTextFile(s.reporter, "not a program"); },
       {{L"install.reporter", L"FAIL"}},
       1,
       L"install.reporter",
       L"dorederevoziva.exe is not a Windows module (no PE header): WER's start fails"},
      {"a DLL as the reporter",
       [](DoctorSetup& s) { return CopyFileTo(BinPath(L"plain_probe.dll"), s.reporter); },
       {{L"install.reporter", L"FAIL"}},
       1,
       L"install.reporter",
       L"dorederevoziva.exe is a DLL, not a program"},
      {"a text file as the installation's dbghelp.dll",
       [](DoctorSetup& s) { return WriteTextFile(s.program + L"\\dbghelp.dll", "not a DLL"); },
       {{L"install.dbghelp", L"warn"}},
       0,
       L"install.dbghelp",
       L"the file is not a Windows module (no PE header))"},
      {"a DLL without MiniDumpWriteDump as the installation's dbghelp.dll",
       [](DoctorSetup& s) { return CopyFileTo(BinPath(L"plain_probe.dll"), s.program + L"\\dbghelp.dll"); },
       {{L"install.dbghelp", L"warn"}},
       0,
       L"install.dbghelp",
       L"does not export MiniDumpWriteDump"},
      {"installation root pointing at a missing folder",
       [](DoctorSetup& s) {
         return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", s.dir.Join(L"Gone")) == 0;
       },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"\\Gone, which does not exist"},
      {"installation root naming a file",
       [](DoctorSetup& s) {
         return WriteTextFile(s.dir.Join(L"a-file"), "x") &&
                SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", s.dir.Join(L"a-file")) == 0;
       },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"\\a-file, which is a file, not a folder"},
      {"installation root naming a folder without lumora6",
       [](DoctorSetup& s) {
         return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", s.dir.Make(L"Empty")) == 0;
       },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"\\Empty, a folder without lumora6"},
      {"installation root an unexpanded REG_EXPAND_SZ",
       [](DoctorSetup& s) {
         return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", L"%LUMORA_NOT_SET%\\Lumora",
                          REG_EXPAND_SZ) == 0;
       },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"InstallRoot in HKLM is a REG_EXPAND_SZ with %LUMORA_NOT_SET%\\Lumora unexpanded"},
      // The reason is the module's own reads, not the values read again.
      {"installation root longer than the module reads",
       [](DoctorSetup& s) {
         return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", s.root + std::wstring(300, L'\\')) == 0;
       },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"InstallRoot in HKLM holds more than the 260 characters the module reads, so it counts as not set"},
      {"installation root empty",
       [](DoctorSetup& s) { return SetString(s.registry.machine(), kSuiteKey, L"InstallRoot", L"") == 0; },
       {{L"install.directory", L"warn"}, {L"install.dbghelp", L"ok"}},
       0,
       L"install.directory",
       L"no installation directory: InstallRoot in HKLM is empty; the dump"},
      // Nor is a dbghelp.dll loaded from it into the doctor.
      {"the installation folder writable by everyone",
       [](DoctorSetup& s) { return LetEveryoneWrite(s.program); },
       {{L"install.writable", L"warn"}, {L"install.dbghelp", L"warn"}},
       0,
       L"install.writable",
       L"Everyone, not only by administrators"},
      {"temporary directory not writable (a file, not a folder)",
       [](DoctorSetup& s) {
         s.temp = s.dir.Join(L"not-a-folder") + L"\\";
         return WriteTextFile(s.dir.Join(L"not-a-folder"), "x");
       },
       {{L"dump.temp", L"FAIL"}},
       1,
       L"dump.temp",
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
       L"module",
       L"is not a 32-bit (PE32, i386) DLL: machine 0x00008664"},
      {"a DLL that lacks the callbacks",
       [](DoctorSetup& s) { return CopyFileTo(BinPath(L"plain_probe.dll"), s.dll); },
       {{L"module", L"FAIL"}},
       1,
       L"module",
       L"missing: OutOfProcessExceptionEventCallback, OutOfProcessExceptionEventSignatureCallback, "
       L"OutOfProcessExceptionEventDebuggerLaunchCallback"},
      {"a lumorawer.dll cut short",
       [](DoctorSetup& s) {
         const std::string bytes = ReadFileBytes(s.dll);
         return bytes.size() > 8192 && WriteTextFile(s.dll, bytes.substr(0, bytes.size() * 2 / 3));
       },
       {{L"module", L"FAIL"}},
       1,
       L"module",
       L"is damaged: its sections run past the end of the file"},
      {"fulldump a text the module ignores",
       [](DoctorSetup& s) { return SetString(s.registry.user(), kSuiteKey, L"fulldump", L"yes") == 0; },
       {{L"dump.policy", L"warn"}},
       0,
       L"dump.policy",
       L"fulldump REG_SZ \"yes\""},
      {"fulldump a REG_DWORD 1, whose text is a control character",
       [](DoctorSetup& s) { return SetDword(s.registry.user(), kSuiteKey, L"fulldump", 1) == 0; },
       {{L"dump.policy", L"warn"}},
       0,
       L"dump.policy",
       L"fulldump REG_DWORD \"\\u0001\""},
      // Beside the photo viewer the module takes the viewer's own fulldump,
      // and the fix names the viewer's key, not the suite's.
      {"the photo viewer beside the module, its own fulldump a text the module ignores",
       [](DoctorSetup& s) {
         return WriteTextFile(s.program + L"\\dodaredad+.exe", "viewer") &&
                SetString(s.registry.user(), kSuiteKey, L"fulldump", L"1") == 0 &&
                SetString(s.registry.user(), kPhotoViewerKey, L"fulldump", L"yes") == 0;
       },
       {{L"dump.policy", L"warn"}},
       0,
       L"dump.policy",
       L"photo viewer beside the module: its own fulldump REG_SZ \"yes\" decides",
       L"Lumora\\6.0\\Common"},
      {"refproportion outside what the module accepts",
       [](DoctorSetup& s) { return SetString(s.registry.user(), kSuiteKey, L"refproportion", L"eleven") == 0; },
       {{L"dump.policy", L"warn"}},
       0,
       L"dump.policy",
       L"refproportion is not a number from 0 to 10, so 3 applies"},
      {"a stale value whose name holds CR LF and an escape sequence",
       [](DoctorSetup& s) {
         return SetDword(s.registry.machine(), suite::kWerModulesKey,
                         s.dir.Join(L"Gone\r\nok    wer.disabled  forged\x1b[1A.dll"), 0) == 0;
       },
       {{L"registration.stale", L"warn"}},
       0,
       L"registration.stale",
       L"Gone\\r\\nok    wer.disabled  forged\\u001B[1A.dll under HKLM (does not exist)"},
      {"the doctor run from another folder, without --dll",
       [](DoctorSetup& s) {
         s.doctor = s.dir.Make(L"Elsewhere") + L"\\lumorawer-doctor.exe";
         return CopyFileTo(BinPath(L"sandboxed_doctor.exe"), s.doctor);
       },
       {},
       0,
       L"install.module",
       L"lumora6\\lumorawer.dll (registered with WER, in the installation directory)"},
      {"the registered DLL deleted, the doctor run from another folder",
       [](DoctorSetup& s) {
         s.doctor = s.dir.Make(L"Elsewhere") + L"\\lumorawer-doctor.exe";
         return CopyFileTo(BinPath(L"sandboxed_doctor.exe"), s.doctor) &&
                CopyFileTo(BinPath(L"lumorawer.dll"), s.dir.Join(L"Elsewhere\\lumorawer.dll")) &&
                ::DeleteFileW(s.dll.c_str()) != FALSE;
       },
       {{L"module", L"FAIL"}},
       1,
       L"module",
       L"lumora6\\lumorawer.dll does not exist"},
      {"two installations mixed: the registered DLL is not the installation's",
       [](DoctorSetup& s) {
         const std::wstring other = s.dir.Make(L"Other\\lumora6");
         return CopyFileTo(BinPath(L"lumorawer.dll"), other + L"\\lumorawer.dll") &&
                CopyFileTo(BinPath(L"dorederevoziva.exe"), other + L"\\dorederevoziva.exe") &&
                DeleteTree(s.registry.machine(), suite::kWerModulesKey) == 0 &&
                SetDword(s.registry.machine(), suite::kWerModulesKey, other + L"\\lumorawer.dll", 0) == 0 &&
                (PlatformBuild() < 19041 ||
                 (DeleteTree(s.registry.user(), suite::kWerModulesKey) == 0 &&
                  SetDword(s.registry.user(), suite::kWerModulesKey, other + L"\\lumorawer.dll", 0) == 0));
       },
       // The installation's programs register their own DLL, which WER does
       // not list: a crash of theirs is not handled, whatever else is listed.
       {{L"registration.machine", L"FAIL"}, {L"registration.user", L"FAIL"}, {L"registration.stale", L"warn"}},
       1,
       L"install.module",
       L"lumora6\\lumorawer.dll (in the installation directory, the copy its programs register); also registered: "},
      {"the installation's DLL registered with forward slashes",
       [](DoctorSetup& s) {
         std::wstring slashed = s.dll;
         for (wchar_t& c : slashed) c = c == L'\\' ? L'/' : c;
         return DeleteTree(s.registry.machine(), suite::kWerModulesKey) == 0 &&
                SetDword(s.registry.machine(), suite::kWerModulesKey, slashed, 0) == 0 &&
                (PlatformBuild() < 19041 || (DeleteTree(s.registry.user(), suite::kWerModulesKey) == 0 &&
                                             SetDword(s.registry.user(), suite::kWerModulesKey, slashed, 0) == 0));
       },
       {{L"registration.machine", L"FAIL"}, {L"registration.user", L"FAIL"}, {L"registration.stale", L"warn"}},
       1,
       L"registration.stale",
       L"(this module's own file, spelled otherwise than the path the suite registers)",
       L"another copy"},
      {"--dll naming a support copy on a healthy machine",
       [](DoctorSetup& s) {
         const std::wstring copy = s.dir.Make(L"Support") + L"\\lumorawer.dll";
         s.arguments = L" --dll \"" + copy + L"\"";
         return CopyFileTo(BinPath(L"lumorawer.dll"), copy);
       },
       {},
       0,
       L"install.module",
       L"Support\\lumorawer.dll, which the suite's programs do not register"},
      {"the suite removed, the doctor run from a support copy",
       [](DoctorSetup& s) {
         s.doctor = s.dir.Make(L"Support") + L"\\lumorawer-doctor.exe";
         const LONG user = DeleteTree(s.registry.user(), suite::kWerModulesKey);
         return CopyFileTo(BinPath(L"sandboxed_doctor.exe"), s.doctor) &&
                CopyFileTo(BinPath(L"lumorawer.dll"), s.dir.Join(L"Support\\lumorawer.dll")) &&
                ::DeleteFileW(s.dll.c_str()) != FALSE && ::DeleteFileW(s.reporter.c_str()) != FALSE &&
                ::DeleteFileW((s.program + L"\\lumorawer-doctor.exe").c_str()) != FALSE &&
                ::RemoveDirectoryW(s.program.c_str()) != FALSE &&
                DeleteTree(s.registry.machine(), L"Software\\Corvanta\\Lumora") == 0 &&
                DeleteTree(s.registry.machine(), suite::kWerModulesKey) == 0 &&
                (user == ERROR_SUCCESS || user == ERROR_FILE_NOT_FOUND);
       },
       {{L"registration.machine", L"FAIL"},
        {L"registration.user", L"FAIL"},
        {L"install.directory", L"warn"},
        {L"install.dbghelp", L"ok"},
        {L"install.reporter", L"FAIL"}},
       1,
       L"registration.machine",
       L"install the suite, whose installer registers its own",
       L"reg add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorSetup setup;
    ASSERT_TRUE(setup.Build());
    ASSERT_TRUE(c.Break(setup));
    const ChainRun run = setup.Run(L"--json" + setup.arguments);
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.exit_code, c.exit_code);
    const Report report = Parse(run);
    Statuses expected = kHealthy;
    for (const auto& [check, status] : c.changed) expected[check] = status;
    EXPECT_EQ(OfTheSetup(report.StatusesOf()), expected);
    ExpectMachineLinesHonest(report);
    for (const auto& [check, status] : c.changed) {
      if (status == L"ok") continue;  // no installation folder, no writer of it: the module's own choice
      EXPECT_FALSE(report.Of(check, "advice").empty())
          << "a warn or FAIL says what to do: " << host_play::Narrow(check);
    }
    std::wstring says = c.says;
    if (says.compare(0, 20, L"other entries: <dir>") == 0) says = L"other entries: " + setup.dir.Join(says.substr(21));
    const std::wstring line = report.Of(c.check) + L"\n" + report.Of(c.check, "advice");
    EXPECT_NE(line.find(says), std::wstring::npos) << host_play::Narrow(line);
    EXPECT_EQ(line.find(says, line.find(says) + 1), std::wstring::npos) << "listed once: " << host_play::Narrow(line);
    if (!c.advice_lacks.empty()) {
      const std::wstring all = line + L"\n" + report.Of(c.check, "commands");
      EXPECT_EQ(all.find(c.advice_lacks), std::wstring::npos) << host_play::Narrow(all);
    }
  }
}

// Run as an administrator, the doctor must not run code that others may
// put in place: a dbghelp.dll in an installation folder they may write is
// read as a file, never loaded. The doctor's own account is one of those
// others: every unelevated program of that user holds its SID. (The
// simulated crash loads it in the worker: worker_test.cpp.)
TEST(Doctor, RunsNoCodeFromAnInstallationFolderOthersMayWrite) {
  const struct {
    const char* name;
    bool everyone_writes;
    std::wstring writer;  // named among the writers
  } cases[] = {
      {"folder writable by everyone", true, L"Everyone"},
      {"folder only the doctor's own user writes", false, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorSetup setup;
    ASSERT_TRUE(setup.Build());
    const std::wstring witness = setup.dir.Join(L"dbghelp-ran");
    setup.environment.push_back({L"LUMORA_LOAD_WITNESS", witness});
    ASSERT_TRUE(CopyFileTo(BinPath(L"load_witness.dll"), setup.program + L"\\dbghelp.dll"));
    if (c.everyone_writes) {
      ASSERT_TRUE(LetEveryoneWrite(setup.program));
    }
    wchar_t user[256] = {};
    DWORD user_size = 256;
    ASSERT_TRUE(::GetUserNameW(user, &user_size));
    const ChainRun run = setup.Run(L"--json");
    SCOPED_TRACE(run.Transcript());
    const Report report = Parse(run);
    EXPECT_EQ(report.Of(L"install.dbghelp", "status"), L"warn");
    const std::wstring line = report.Of(L"install.dbghelp");
    const std::wstring says = setup.program + L"\\dbghelp.dll not loaded: " + setup.program + L" can be written by ";
    EXPECT_EQ(line.substr(0, says.size()), says) << host_play::Narrow(line);
    EXPECT_NE(line.find(c.writer.empty() ? std::wstring(user) : c.writer), std::wstring::npos)
        << host_play::Narrow(line);
    EXPECT_NE(line.find(L"(read from the file only: the file does not export MiniDumpWriteDump)"), std::wstring::npos)
        << host_play::Narrow(line);
    EXPECT_FALSE(FileExists(witness)) << "the planted dbghelp.dll ran in the doctor";
  }
}

// Not registered is one cause: counted once, named by the verdict, and the
// advice is a command to paste with the exact key, value, type and view.
TEST(Doctor, TextReportHasItsHeaderOneCauseCountedOnceAndAVerdictLast) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const LONG user = DeleteTree(setup.registry.user(), suite::kWerModulesKey);
  ASSERT_TRUE(user == ERROR_SUCCESS || user == ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(DeleteTree(setup.registry.machine(), suite::kWerModulesKey), ERROR_SUCCESS);
  const ChainRun run = setup.Run(L"");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 1u);
  ASSERT_GE(run.lines.size(), 5u);
  EXPECT_EQ(run.lines[0], L"lumorawer-doctor 6.0.0.0: what would happen to a crash of the Lumora suite here, and why");
  EXPECT_EQ(run.lines[1].substr(0, 21), L"system: Windows build");
  EXPECT_EQ(run.lines[1].find(L"under WOW64 (two registry views)") != std::wstring::npos, ExpectWow64())
      << host_play::Narrow(run.lines[1]);
  EXPECT_EQ(run.lines[2].substr(0, 8), L"user:   ");
  EXPECT_TRUE(run.lines[2].find(L", elevated") != std::wstring::npos ||
              run.lines[2].find(L", not elevated") != std::wstring::npos);
  EXPECT_EQ(run.lines.back(), L"verdict: a crash of the suite here: WER never calls the module (not registered)");
  EXPECT_EQ(run.lines[run.lines.size() - 2].substr(0, 16), L"result: 1 FAIL, ") << "one cause, counted once";

  const std::wstring command =
      L"reg add \"HKLM\\" + std::wstring(suite::kWerModulesKey) + L"\" /v \"" + setup.dll + L"\" /t REG_DWORD /d 0 /f";
  // One complete command a line, each saying the prompt it is for.
  EXPECT_TRUE(run.AnyContains(L"what to do: register it from an elevated prompt"));
  for (const wchar_t* view :
       ExpectWow64() ? std::vector<const wchar_t*>{L" /reg:32", L" /reg:64"} : std::vector<const wchar_t*>{L""}) {
    const std::wstring line = L"in cmd, run as administrator: " + command + view;
    bool alone = false;
    for (const std::wstring& printed : run.lines) {
      const size_t at = printed.find(line);
      alone = alone || (at != std::wstring::npos && at + line.size() == printed.size());
    }
    EXPECT_TRUE(alone) << host_play::Narrow(line);
  }
}

// Registry and file texts are printed with their control characters
// escaped: a value name cannot start lines of its own nor move the cursor.
TEST(Doctor, ARegistryNameCannotForgeOrHideLines) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  ASSERT_EQ(SetDword(setup.registry.machine(), suite::kWerModulesKey,
                     setup.dir.Join(L"x\r\nok    wer.forged  all is well\x1b[2K\x1b[1A\x9b"
                                    L"1A.dll"),
                     0),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(setup.registry.machine(), kWerPolicyKey, L"Disabled", 1), ERROR_SUCCESS);
  const ChainRun run = setup.Run(L"");
  SCOPED_TRACE(run.Transcript());
  EXPECT_FALSE(run.Find(L"ok    wer.forged")) << "a forged line";
  for (const std::wstring& line : run.lines) {
    for (const wchar_t c : line) EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << host_play::Narrow(line);
  }
  EXPECT_TRUE(run.AnyContains(L"x\\r\\nok    wer.forged  all is well\\u001B[2K\\u001B[1A\\u009B1A.dll"));
  EXPECT_TRUE(run.Find(L"FAIL  wer.disabled")) << "the real FAIL line stays";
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
      {17763, true, L"ok", L"warn"},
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
    // WER reads the per-user list from Windows 10 build 19041 on; the build
    // comes from RtlGetVersion, fixed here on both sides of that line.
    ScopedImportHook<&::RtlGetVersion> hook(ThisModule(), [&c](PRTL_OSVERSIONINFOW information) -> LONG {
      information->dwMajorVersion = 10;
      information->dwMinorVersion = 0;
      information->dwBuildNumber = c.build;
      return 0;
    });
    ASSERT_TRUE(hook.installed());
    ASSERT_EQ(doctor::WindowsBuildNumber(), c.build);
    std::map<std::wstring, doctor::Finding> lines;
    for (const doctor::Finding& finding :
         doctor::JudgeRegistration(doctor::ReadRegistrationFacts(doctor::ContextFor(false), dll)))
      lines[finding.check] = finding;
    ASSERT_EQ(lines.count(L"registration.machine"), 1u);
    ASSERT_EQ(lines.count(L"registration.user"), 1u);
    EXPECT_EQ(doctor::StatusText(lines[L"registration.machine"].status), std::wstring(c.machine));
    EXPECT_EQ(doctor::StatusText(lines[L"registration.user"].status), std::wstring(c.user));
    if (std::wstring(c.user) != L"ok") {
      EXPECT_NE(lines[L"registration.user"].finding.find(L"build " + std::to_wstring(c.build)), std::wstring::npos)
          << host_play::Narrow(lines[L"registration.user"].finding);
    }
  }
}

// A run with its standard output and its standard error apart.
struct Streams {
  DWORD exit_code = STILL_ACTIVE;
  std::string out;
  std::string err;
};

Streams RunApart(const ScratchDir& dir, const std::wstring& command_line) {
  Streams streams;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  const std::wstring out_path = dir.Join(L"stdout.txt");
  const std::wstring err_path = dir.Join(L"stderr.txt");
  ScopedFileHandle out(
      ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  ScopedFileHandle err(
      ::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  if (!out || !err) return streams;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION process = {};
  std::wstring line = command_line;
  // Started suspended into the kit's job, as every child of the kit is: a
  // test process that dies leaves no doctor behind.
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process))
    return streams;
  const ScopedHandle owned_process(process.hProcess);
  const ScopedHandle owned_thread(process.hThread);
  if (!JoinKitJob(process.hProcess)) {
    ::TerminateProcess(process.hProcess, 1);
    return streams;
  }
  ::ResumeThread(process.hThread);
  if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &streams.exit_code);
  else
    ::TerminateProcess(process.hProcess, 1);
  out.reset();
  err.reset();
  streams.out = ReadFileBytes(out_path);
  streams.err = ReadFileBytes(err_path);
  return streams;
}

TEST(Doctor, BadUsageGoesToStandardErrorAsOneComplaintAndExitCodeTwo) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  ASSERT_TRUE(WriteTextFile(setup.dir.Join(L"notes.txt"), "not a module"));
  const std::wstring doctor = L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" ";
  const struct {
    std::wstring arguments;
    std::string complaint;
  } cases[] = {
      {L"--frobnicate", "unknown switch --frobnicate"},
      {L"--dll " + setup.dir.Join(L"notes.txt"), host_play::Narrow(setup.dir.Join(L"notes.txt")) + " is not a DLL"},
      {L"--dll " + setup.dir.Join(L"absent.dll"),
       "--dll " + host_play::Narrow(setup.dir.Join(L"absent.dll")) + " does not exist"},
      {L"--dll " + setup.dir.Join(L"absent\\lumorawer.dll"),
       "--dll " + host_play::Narrow(setup.dir.Join(L"absent\\lumorawer.dll")) + " does not exist"},
      {L"--dll " + setup.program,
       "--dll " + host_play::Narrow(setup.program) + " is a folder; name the lumorawer.dll file in it"},
      {L"--launch", "--launch goes with --simulate"},
      {L"--buffer 5", "--buffer goes with --simulate: it is the buffer the simulated crash's host passes"},
      {L"--dll " + setup.dll + L" --dll " + setup.dll, "--dll is given twice; give each switch once"},
      {L"--simulate tavi.exe --launch --launch", "--launch is given twice; give each switch once"},
      {L"--help /?", "--help is given twice; give each switch once"},
      {L"--pid 12 --pid 16", "--pid is given twice; give each switch once"},
      // The smallest id is a number the doctor takes: what refuses it is that
      // no process has it.
      {L"--pid 1", "--pid 1: no process has that id (has it ended?)"},
      {L"--pid 4294967292", "--pid 4294967292: no process has that id (has it ended?)"},
      // The bounds of --buffer are taken: the complaint is the next switch's.
      {L"--simulate tavi.exe --buffer 1 --settings-from s.json",
       "--settings-from judges the settings of the machine that saved them; --simulate names something of this one"},
      {L"--simulate tavi.exe --buffer 32767 --settings-from s.json",
       "--settings-from judges the settings of the machine that saved them; --simulate names something of this one"},
      {L"--settings-from s.json --dll " + setup.dll + L" --pid 12",
       "--settings-from judges the settings of the machine that saved them; --dll and --pid name something of this "
       "one"},
      {L"--settings-from s.json --registry-from " + setup.registry.root(),
       "--settings-from judges the settings of the machine that saved them; --registry-from names something of this "
       "one"},
      {L"--save-settings s.json --settings-from s.json",
       "--save-settings only writes this machine's settings to a file; run the doctor again for --settings-from"},
      {L"--save-settings s.json --dll " + setup.dll,
       "--save-settings only writes this machine's settings to a file; run the doctor again for --dll"},
      {L"--save-settings", "--save-settings needs the name of a file to write"},
      {L"--dll", "--dll needs a path"},
      {L"--settings-from", "--settings-from needs the file that --save-settings wrote"},
      {L"--pid -1", "--pid needs a process id, a number from 1 to 4294967295 (not -1)"},
      {L"--pid 0", "--pid needs a process id, a number from 1 to 4294967295 (not 0)"},
      {L"--pid 12x", "--pid needs a process id, a number from 1 to 4294967295 (not 12x)"},
      {L"--pid 4294967296", "--pid needs a process id, a number from 1 to 4294967295 (not 4294967296)"},
      {L"--simulate tavi.exe --buffer 0", "--buffer needs a number of characters from 1 to 32767 (not 0)"},
      {L"--simulate tavi.exe --buffer -5", "--buffer needs a number of characters from 1 to 32767 (not -5)"},
      {L"--simulate tavi.exe --buffer 32768", "--buffer needs a number of characters from 1 to 32767 (not 32768)"},
      {L"--simulate ..\\tavi.exe", "--simulate needs a plain program file name such as tavi.exe (not ..\\tavi.exe)"},
      {L"--simulate C:tavi.exe", "--simulate needs a plain program file name such as tavi.exe (not C:tavi.exe)"},
      {L"--simulate tavi", "--simulate needs a plain program file name such as tavi.exe (not tavi)"},
      {L"--simulate *.exe", "--simulate needs a plain program file name such as tavi.exe (not *.exe)"},
      {L"--registry-from " + setup.registry.root() + L" --simulate tavi.exe",
       "--registry-from reads exported settings only; --simulate and --launch would run this machine's module and "
       "reporter by them"},
      {L"--registry-from " + setup.registry.root() + L" --simulate tavi.exe --launch",
       "--registry-from reads exported settings only; --simulate and --launch would run this machine's module and "
       "reporter by them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.arguments));
    const Streams text = RunApart(setup.dir, doctor + c.arguments);
    EXPECT_EQ(text.exit_code, 2u);
    EXPECT_EQ(text.out, "") << "nothing on standard output";
    EXPECT_EQ(text.err.substr(0, text.err.find('\n')), "lumorawer-doctor: " + c.complaint);
    const Streams as_json = RunApart(setup.dir, doctor + c.arguments + L" --json");
    EXPECT_EQ(as_json.exit_code, 2u);
    const json document = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << as_json.out;
    EXPECT_EQ(document.value("usage_error", ""), c.complaint);
    EXPECT_EQ(document.value("exit_code", 0), 2);
    EXPECT_EQ(as_json.err.substr(0, as_json.err.find('\n')), "lumorawer-doctor: " + c.complaint);
  }
  // Nothing of a refused simulation was made.
  WIN32_FIND_DATAW data;
  const ScopedFindHandle find(::FindFirstFileW((setup.temp + L"*").c_str(), &data));
  ASSERT_TRUE(find);
  size_t entries = 0;
  do {
    ++entries;
  } while (::FindNextFileW(find.get(), &data));
  EXPECT_EQ(entries, 2u) << "only . and ..";
}

TEST(Doctor, HelpAndVersionAnswerOnStandardOutputAndExitZero) {
  ScratchDir dir(L"doctor-help");
  const std::wstring doctor = L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" ";
  for (const wchar_t* help : {L"--help", L"/?"}) {
    const Streams run = RunApart(dir, doctor + help);
    EXPECT_EQ(run.exit_code, 0u) << host_play::Narrow(help);
    EXPECT_EQ(run.out.substr(0, 55), "lumorawer-doctor: what would happen to a crash of the L");
    EXPECT_NE(run.out.find("  --registry-from KEY"), std::string::npos);
    EXPECT_NE(run.out.find("usage: lumorawer-doctor [--dll PATH]"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  const Streams version = RunApart(dir, doctor + L"--version");
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.out, "lumorawer-doctor 6.0.0.0\n");
  EXPECT_EQ(version.err, "");
  // Under --json a script reads one object here too, wherever the switch
  // stands.
  for (const wchar_t* arguments : {L"--help --json", L"--json /?", L"--version --json"}) {
    SCOPED_TRACE(host_play::Narrow(arguments));
    const Streams run = RunApart(dir, doctor + arguments);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.err, "");
    const json document = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    EXPECT_EQ(document.value("tool", ""), "lumorawer-doctor");
    EXPECT_EQ(document.value("version", ""), "6.0.0.0");
    EXPECT_EQ(document.value("exit_code", -1), 0);
    const bool help = std::wstring(arguments).find(L"--version") == std::wstring::npos;
    EXPECT_EQ(document.contains("help"), help);
    if (help) {
      EXPECT_NE(document.value("help", "").find("  --settings-from FILE"), std::string::npos);
      EXPECT_EQ(document.value("usage", "").substr(0, 36), "usage: lumorawer-doctor [--dll PATH]");
    }
  }
  // The same version in the file's own resource, as in the DLL's.
  EXPECT_EQ(GetFileVersionString(BinPath(L"lumorawer-doctor.exe")), L"6.0.0.0");
  EXPECT_EQ(GetFileVersionString(BinPath(L"lumorawer-doctor.exe")), GetFileVersionString(BinPath(L"lumorawer.dll")));
}

// --registry-from reads a customer's exported settings: the paths in them
// are shown as text and never opened, and the header says what still
// describes this machine.
TEST(Doctor, ImportedSettingsAreReportedAsTextAndTheirPathsNeverOpened) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  // A dbghelp.dll there would be loaded, and a reporter read, if the paths
  // were followed.
  ASSERT_TRUE(WriteTextFile(setup.program + L"\\dbghelp.dll", "not a DLL"));
  ASSERT_TRUE(WriteTextFile(setup.reporter, "not a program"));
  const ChainRun run = setup.RunImported(L"--json");
  SCOPED_TRACE(run.Transcript());
  const Report report = Parse(run);
  EXPECT_EQ(report.document["registry"].value("source", ""), "imported");
  EXPECT_EQ(report.Of(L"install.module"),
            setup.dll + L" (registered in the imported settings; a path there is not opened)");
  EXPECT_EQ(report.Of(L"module", "status"), L"warn");
  EXPECT_EQ(report.Of(L"module"), setup.dll + L": not checked, the path comes from the imported settings");
  EXPECT_EQ(report.Of(L"install.reporter", "status"), L"ok");
  EXPECT_NE(report.Of(L"install.reporter").find(L"not checked"), std::wstring::npos);
  EXPECT_NE(report.Of(L"install.dbghelp").find(L"not checked"), std::wstring::npos);
  EXPECT_NE(report.Of(L"install.directory").find(L"(not opened: imported settings)"), std::wstring::npos)
      << host_play::Narrow(report.Of(L"install.directory"));
  EXPECT_EQ(report.Of(L"registration.machine", "status"), L"ok");

  // Advice is for the machine the settings come from, and names none of its
  // paths: pasted here, a command would change this machine's installation.
  for (const json& item : report.findings) {
    std::wstring advice = Text(item["advice"]);
    if (advice.empty()) continue;
    if (item.contains("commands")) {
      for (const json& command : item["commands"]) advice += L"\n" + Text(command["command"]);
    }
    EXPECT_EQ(advice.substr(0, 37), L"on the machine the settings come from") << host_play::Narrow(advice);
    EXPECT_EQ(advice.find(setup.dir.path()), std::wstring::npos) << host_play::Narrow(advice);
    EXPECT_FALSE(item.contains("path")) << host_play::Narrow(Text(item["check"]));
  }

  const ChainRun text = setup.RunImported(L"");
  EXPECT_TRUE(text.Find(L"settings: imported from HKCU\\" + setup.registry.root() +
                        L": the registry lines describe those settings"))
      << text.Transcript();
  EXPECT_FALSE(text.Find(L"user:   unknown")) << "the account running the doctor is known";
}

// The 64-bit registry view of a 64-bit Windows, written for real in the
// machine hive of the WOW64 prefix under the test's own value names (WER's
// switches are the prefix's own, and nothing else reads them): a
// registration in one view only, and WER switched off or the suite excluded
// in the 64-bit view only.
class RealMachineViews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunsUnderWow64()) {
      if (ExpectWow64()) FAIL() << "expected to run under WOW64";
      GTEST_SKIP() << "not a WOW64 process: the machine hive has one view here";
    }
  }
  void TearDown() override {
    for (const auto& [key, name] : written_) {
      ScopedRegKey opened;
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, opened.put()) == 0)
        ::RegDeleteValueW(opened.get(), name.c_str());
    }
  }
  LONG Write64(const std::wstring& key, const std::wstring& name, DWORD value) {
    ScopedRegKey opened;
    const LONG status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                          KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, opened.put(), nullptr);
    if (status != ERROR_SUCCESS) return status;
    written_.emplace_back(key, name);
    return ::RegSetValueExW(opened.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof(value));
  }
  std::vector<std::pair<std::wstring, std::wstring>> written_;
};

TEST_F(RealMachineViews, WhatIsOnlyInThe64BitViewIsSeen) {
  ScratchDir dir(L"doctor-views");
  const std::wstring program = dir.Make(L"lumora6");
  const std::wstring dll = program + L"\\lumorawer.dll";
  ASSERT_TRUE(CopyFileTo(BinPath(L"lumorawer.dll"), dll));
  ASSERT_TRUE(CopyFileTo(BinPath(L"dorederevoziva.exe"), program + L"\\dorederevoziva.exe"));
  ASSERT_EQ(Write64(suite::kWerModulesKey, dll, 0), ERROR_SUCCESS);
  ASSERT_EQ(Write64(kWerKey, L"Disabled", 1), ERROR_SUCCESS);
  ASSERT_EQ(Write64(std::wstring(kWerKey) + L"\\ExcludedApplications", L"tavi.exe", 1), ERROR_SUCCESS);
  const ChainRun run = RunChain(L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" --json --dll " + dll, dir);
  SCOPED_TRACE(run.Transcript());
  const Report report = Parse(run);
  EXPECT_EQ(report.Of(L"registration.machine", "status"), L"warn");
  EXPECT_NE(
      report.Of(L"registration.machine").find(L"listed under HKLM (64-bit view) only, not under HKLM (32-bit view)"),
      std::wstring::npos)
      << host_play::Narrow(report.Of(L"registration.machine"));
  EXPECT_NE(report.Of(L"registration.machine", "commands")
                .find(L"reg add \"HKLM\\" + std::wstring(suite::kWerModulesKey) + L"\" /v \"" + dll +
                      L"\" /t REG_DWORD /d 0 /f /reg:32\n"),
            std::wstring::npos)
      << host_play::Narrow(report.Of(L"registration.machine", "commands"));
  EXPECT_EQ(report.Of(L"wer.disabled", "status"), L"FAIL");
  EXPECT_NE(report.Of(L"wer.disabled").find(L"HKLM (64-bit view)\\" + std::wstring(kWerKey) + L"\\Disabled = 1"),
            std::wstring::npos)
      << host_play::Narrow(report.Of(L"wer.disabled"));
  EXPECT_NE(
      report.Of(L"wer.disabled", "commands")
          .find(L"reg add \"HKLM\\" + std::wstring(kWerKey) + L"\" /v \"Disabled\" /t REG_DWORD /d 0 /f /reg:64\n"),
      std::wstring::npos);
  EXPECT_EQ(report.Of(L"wer.excluded", "status"), L"FAIL");
  EXPECT_NE(report.Of(L"wer.excluded").find(L"tavi.exe under HKLM (64-bit view)"), std::wstring::npos);
}

// --save-settings on a 64-bit Windows keeps each view of HKLM\Software
// apart, and --settings-from judges them apart as this machine's run does.
TEST_F(RealMachineViews, SavedSettingsKeepEachViewApart) {
  ScratchDir dir(L"doctor-views-saved");
  const std::wstring dll = dir.Make(L"lumora6") + L"\\lumorawer.dll";
  ASSERT_EQ(Write64(suite::kWerModulesKey, dll, 0), ERROR_SUCCESS);
  ASSERT_EQ(Write64(kWerKey, L"Disabled", 1), ERROR_SUCCESS);
  ASSERT_EQ(Write64(std::wstring(kWerKey) + L"\\ExcludedApplications", L"tavi.exe", 1), ERROR_SUCCESS);
  const std::wstring doctor = L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" ";
  const std::wstring file = dir.Join(L"settings.json");
  const ChainRun saved = RunChain(doctor + L"--save-settings \"" + file + L"\"", dir);
  ASSERT_EQ(saved.exit_code, 0u) << saved.Transcript();
  const json settings = json::parse(ReadFileBytes(file), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings["machine"].value("wow64", false), true);
  // The value in the 64-bit view only, with its type and bytes.
  std::map<std::string, json> modules;  // view -> its values
  for (const json& key : settings["keys"]) {
    if (key.value("hive", "") == "HKLM" && Text(key["path"]) == suite::kWerModulesKey)
      modules[key.value("view", "?")] = key["values"];
  }
  ASSERT_EQ(modules.count("32"), 1u);
  ASSERT_EQ(modules.count("64"), 1u);
  bool in_64 = false;
  for (const json& value : modules["64"])
    in_64 = in_64 || (Text(value["name"]) == dll && value.value("type", 0) == REG_DWORD &&
                      value.value("data", "") == "00000000");
  EXPECT_TRUE(in_64);
  for (const json& value : modules["32"]) EXPECT_NE(Text(value["name"]), dll);

  const ChainRun run = RunChain(doctor + L"--json --settings-from \"" + file + L"\"", dir);
  SCOPED_TRACE(run.Transcript());
  const Report report = Parse(run);
  EXPECT_EQ(report.Of(L"wer.disabled", "status"), L"FAIL");
  EXPECT_NE(report.Of(L"wer.disabled").find(L"HKLM (64-bit view)\\" + std::wstring(kWerKey) + L"\\Disabled = 1"),
            std::wstring::npos)
      << host_play::Narrow(report.Of(L"wer.disabled"));
  EXPECT_EQ(report.Of(L"wer.excluded", "status"), L"FAIL");
  EXPECT_NE(report.Of(L"wer.excluded").find(L"tavi.exe under HKLM (64-bit view)"), std::wstring::npos);
}

// The access list of `path` in SDDL; empty when it cannot be read.
std::wstring AccessListOf(const std::wstring& path) {
  ScopedLocalMemory descriptor;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, descriptor.put()) != ERROR_SUCCESS)
    return {};
  ScopedLocalMemory text;
  std::wstring sddl;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION,
                                                             reinterpret_cast<LPWSTR*>(text.put()), nullptr)) {
    sddl = static_cast<const wchar_t*>(text.get());
  }
  return sddl;
}

bool IsDoctorFolderName(const std::wstring& name) {
  if (name.size() != 14 + 32 || name.compare(0, 14, L"lumora-doctor-") != 0) return false;
  for (size_t i = 14; i < name.size(); ++i) {
    if (!std::iswxdigit(name[i])) return false;
  }
  return true;
}

// Every folder or file the simulation could have left in `temp`.
std::vector<std::wstring> DoctorFoldersIn(const std::wstring& temp) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  const ScopedFindHandle find(::FindFirstFileW((temp + L"lumora-doctor-*").c_str(), &data));
  if (!find) return found;
  do {
    found.push_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  return found;
}

TEST(Doctor, SimulatedSuiteCrashIsClaimedDumpedAndItsReporterStartsAndConfirms) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--simulate tavi.exe --launch");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);

  std::wstring crash;
  ASSERT_TRUE(run.Find(L"ok    simulate.crash        ", &crash));
  // A fresh folder with a name of 32 random hexadecimal digits.
  ASSERT_GT(crash.size(), setup.temp.size() + 47);
  EXPECT_EQ(crash.substr(0, setup.temp.size()), setup.temp);
  EXPECT_TRUE(IsDoctorFolderName(crash.substr(setup.temp.size(), 46))) << host_play::Narrow(crash);
  EXPECT_EQ(crash.substr(setup.temp.size() + 46, 10), L"\\tavi.exe ");
  EXPECT_NE(crash.find(L"stopped at its exception 0xC0000005 at 0x"), std::wstring::npos);
  EXPECT_TRUE(run.Find(L"ok    simulate.claim        claimed: tavi.exe"));

  // The dump, read back from the file the line names.
  std::wstring dump;
  ASSERT_TRUE(run.Find(L"ok    simulate.dump         ", &dump));
  const std::wstring dump_path = dump.substr(0, dump.find(L", "));
  EXPECT_EQ(dump_path.substr(0, setup.temp.size()), setup.temp) << "the doctor's temporary directory";
  const std::string bytes = ReadFileBytes(dump_path);
  const host_play::MinidumpHeaderFacts header = host_play::MinidumpHeaderOf(bytes);
  ASSERT_TRUE(header.is_minidump);
  const DWORD type = header.type;
  EXPECT_TRUE(type == 0x1920 || type == 0x1960) << type;
  wchar_t expected_tail[64] = {};
  std::swprintf(expected_tail, 64, L", %u bytes, type 0x%08X", static_cast<unsigned>(bytes.size()),
                static_cast<unsigned>(type));
  EXPECT_EQ(dump.substr(dump_path.size()), expected_tail);

  // The reporter form, started with WER's two values, and confirming.
  std::wstring line;
  ASSERT_TRUE(run.Find(L"ok    simulate.line         ", &line));
  const std::wstring reporter_form = L"\"" + setup.reporter + L"\" -pid=%ld -tid=";
  EXPECT_EQ(line.substr(0, reporter_form.size()), reporter_form);
  EXPECT_NE(line.find(L" -module=tavi -event=%ld -werdumpname=" + dump_path.substr(setup.temp.size()) + L" -werpid="),
            std::wstring::npos);
  // The reporter's own lines are the transcript's, below the header.
  EXPECT_TRUE(run.Find(L"      host: reporter: [dorederevoziva] result: all checks passed"));
  EXPECT_FALSE(run.Find(L"[dorederevoziva]"));
  EXPECT_FALSE(run.AnyContains(L"[dorederevoziva] FAILED"));
  std::wstring launched;
  ASSERT_TRUE(run.Find(L"ok    simulate.launch       ", &launched));
  const std::wstring started = L"started the installed reporter for real, as WER would: process ";
  EXPECT_EQ(launched.substr(0, started.size()), started);
  EXPECT_NE(launched.find(L"the event was signalled; exit code 0"), std::wstring::npos);
  EXPECT_TRUE(run.Find(L"lumorawer-doctor: --launch starts the line the module gives for real, as WER would"));
  EXPECT_EQ(run.processes, 4u) << "the doctor, its worker, its crashed copy and the reporter";
  EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty()) << "the copy and its folder are gone";
  EXPECT_EQ(run.lines.back(),
            L"verdict: a crash of tavi.exe here is handled (" +
                std::to_wstring(std::count_if(run.lines.begin(), run.lines.end(),
                                              [](const std::wstring& l) { return l.compare(0, 6, L"warn  ") == 0; })) +
                L" warn to look at)");
}

TEST(Doctor, SimulatedInstallerCrashInAFolderWithABlankAndAPercentGetsItsRestartLine) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  setup.temp = setup.dir.Make(L"Temp 100%") + L"\\";
  const ChainRun run = setup.Run(L"--json --simulate setup.exe --launch");
  SCOPED_TRACE(run.Transcript());
  const Report report = Parse(run);
  EXPECT_EQ(report.Of(L"simulate.crash", "status"), L"ok");
  EXPECT_EQ(report.Of(L"simulate.claim", "status"), L"ok") << "claimed through its installer mutex";
  EXPECT_EQ(report.Of(L"simulate.dump", "status"), L"ok");
  EXPECT_EQ(report.Of(L"simulate.line", "status"), L"ok");
  EXPECT_EQ(run.exit_code, 0u);

  // The installer's own path, quoted, and read as WER's printf-style filling
  // reads it ("%%" is one "%").
  const std::wstring line = report.Of(L"simulate.line");
  ASSERT_EQ(line.substr(0, 1), L"\"");
  std::wstring program = line.substr(1, line.find(L'"', 1) - 1);
  for (size_t at = program.find(L"%%"); at != std::wstring::npos; at = program.find(L"%%", at + 1))
    program.erase(at, 1);
  const std::wstring crash = report.Of(L"simulate.crash");
  EXPECT_EQ(program, crash.substr(0, crash.find(L" (process ")));
  EXPECT_EQ(program.substr(0, setup.temp.size()), setup.temp);
  EXPECT_EQ(program.substr(program.size() - 10), L"\\setup.exe");
  EXPECT_NE(line.find(L"\" -crashdmp -pid=%ld -tid="), std::wstring::npos);
  EXPECT_NE(line.find(L" -module=installer -event=%ld -werdumpname="), std::wstring::npos);
  // --launch cannot stand in for the real installer, and says so.
  EXPECT_EQ(report.Of(L"simulate.launch", "status"), L"warn");
  EXPECT_NE(report.Of(L"simulate.launch").find(L"-crashdmp handling cannot be confirmed"), std::wstring::npos);
  EXPECT_EQ(run.processes, 3u) << "the doctor, its worker and its crashed copy: nothing was started from the line";
  EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty());
}

TEST(Doctor, SimulatedCrashOutsideTheSuiteIsNotClaimedAndWritesNoDump) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json --simulate other.exe");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const Report report = Parse(run);
  Statuses expected = kHealthy;
  expected[L"simulate.crash"] = L"ok";
  expected[L"simulate.claim"] = L"ok";
  EXPECT_EQ(OfTheSetup(report.StatusesOf()), expected) << "no dump and no line to report";
  EXPECT_EQ(report.Of(L"simulate.claim").substr(0, 24), L"not claimed: other.exe i");
  // A mistyped name gets no all-clear: the verdict lists the suite's images.
  const std::wstring verdict = Text(report.document["summary"]["verdict"]);
  const std::wstring said = L"a crash of other.exe here: not one of the suite's programs";
  EXPECT_EQ(verdict.substr(0, said.size()), said) << host_play::Narrow(verdict);
  EXPECT_NE(verdict.find(L"tavi.exe"), std::wstring::npos) << host_play::Narrow(verdict);
  WIN32_FIND_DATAW data;
  const ScopedFindHandle find(::FindFirstFileW((setup.temp + L"*.dmp").c_str(), &data));
  EXPECT_FALSE(find) << "a dump was written";
  EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty());
}

// --buffer: the debugger-launch buffer the simulated host passes. A line that
// does not fit gets WER's own reporting, and the doctor says so as a FAIL.
TEST(Doctor, SimulatedCrashWithABufferTooSmallForTheLineReportsWersOwnHandling) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const ChainRun run = setup.Run(L"--json --simulate tavi.exe --buffer 40");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 1u);
  const Report report = Parse(run);
  EXPECT_EQ(report.Of(L"simulate.claim", "status"), L"ok");
  EXPECT_EQ(report.Of(L"simulate.line", "status"), L"FAIL");
  EXPECT_FALSE(report.Has(L"simulate.dump"));
  const std::wstring line = report.Of(L"simulate.line");
  EXPECT_EQ(line.substr(0, 34), L"the module answered 0x8007007A (a ");
  EXPECT_NE(line.find(L" characters for a buffer of 40): WER reverts to its default crash reporting, no reporter "
                      L"starts"),
            std::wstring::npos)
      << host_play::Narrow(line);
  EXPECT_EQ(Text(report.document["summary"]["verdict"]),
            L"a crash of tavi.exe here: the reporter does not start (simulate.line)");
  EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty());
}

// A temporary directory too long to start a program from, but not too long
// for the module's dump: the dump line is ok, and the simulation says why it
// was not made, as a warn, not as a fault of the machine.
TEST(Doctor, ATemporaryDirectoryTooLongForTheCopyIsNotSimulatedAndNotAFault) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  // Short enough for GetTempPathW (Wine refuses a TMP of MAX_PATH or more),
  // too long for the copy's own path below it.
  std::wstring temp = setup.dir.Join(L"long");
  ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr));
  temp += L"\\" + std::wstring(MAX_PATH - 40 - temp.size(), L'b');
  ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr));
  setup.temp = temp + L"\\";
  ASSERT_GT(setup.temp.size() + 47 + 8, static_cast<size_t>(MAX_PATH));
  const ChainRun run = setup.Run(L"--json --simulate tavi.exe");
  SCOPED_TRACE(run.Transcript());
  EXPECT_EQ(run.exit_code, 0u);
  const Report report = Parse(run);
  EXPECT_EQ(report.Of(L"dump.temp", "status"), L"ok");
  EXPECT_EQ(report.Of(L"simulate.crash", "status"), L"warn");
  EXPECT_NE(report.Of(L"simulate.crash")
                .find(L"not simulated: the temporary directory " + setup.temp +
                      L" is too long to start a program from (MAX_PATH)"),
            std::wstring::npos)
      << host_play::Narrow(report.Of(L"simulate.crash"));
  EXPECT_FALSE(report.Has(L"simulate.claim"));
  EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty());
  const std::wstring verdict = Text(report.document["summary"]["verdict"]);
  const std::wstring expected = L"a crash of tavi.exe here: not simulated (simulate.crash: not simulated: the";
  EXPECT_EQ(verdict.substr(0, expected.size()), expected) << host_play::Narrow(verdict);
}

// The customer's cause, not the doctor's step: with --simulate, a temporary
// directory that is missing or cannot be written is what the verdict names.
TEST(Doctor, WithSimulateAMissingOrUnwritableTemporaryDirectoryIsTheVerdictsCause) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not writable");
    DoctorSetup setup;
    ASSERT_TRUE(setup.Build());
    if (missing) {
      setup.temp = setup.dir.Join(L"gone") + L"\\";
    } else {
      // A file where the folder should be: nothing can be created below it.
      ASSERT_TRUE(WriteTextFile(setup.dir.Join(L"not-a-folder"), "x"));
      setup.temp = setup.dir.Join(L"not-a-folder") + L"\\";
    }
    const ChainRun run = setup.Run(L"--json --simulate tavi.exe");
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.exit_code, 1u);
    const Report report = Parse(run);
    EXPECT_EQ(report.Of(L"dump.temp", "status"), L"FAIL");
    EXPECT_EQ(report.Of(L"dump.temp", "commands"),
              L"mkdir \"%LOCALAPPDATA%\\Temp\"\nsetx TMP \"%LOCALAPPDATA%\\Temp\"\n");
    EXPECT_EQ(Text(report.document["summary"]["verdict"]), L"a crash of tavi.exe here: no dump is written (dump.temp)");
  }
}

// The copy's path is the temporary directory, "lumora-doctor-" and 32
// hexadecimal digits, a backslash and the image name. A program starts from
// a path of at most 259 characters: one of exactly 260 is refused before
// anything is made, not made and then failing to start.
TEST(Doctor, ACopyPathOf259CharactersIsSimulatedAndOneOf260IsRefusedUpFront) {
  const std::wstring image = L"tavi.exe";
  const size_t kFolderPart = 14 + 32 + 1;
  for (const size_t copy_length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(copy_length);
    DoctorSetup setup;
    ASSERT_TRUE(setup.Build());
    const std::wstring base = setup.dir.Join(L"t");
    ASSERT_TRUE(::CreateDirectoryW(base.c_str(), nullptr));
    const size_t temp_length = copy_length - kFolderPart - image.size();  // with its trailing backslash
    ASSERT_GT(temp_length, base.size() + 2);
    const std::wstring temp = base + L"\\" + std::wstring(temp_length - base.size() - 2, L'c');
    ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr));
    setup.temp = temp + L"\\";
    ASSERT_EQ(setup.temp.size() + kFolderPart + image.size(), copy_length);
    const ChainRun run = setup.Run(L"--json --simulate " + image);
    SCOPED_TRACE(run.Transcript());
    const Report report = Parse(run);
    if (copy_length < MAX_PATH) {
      EXPECT_EQ(report.Of(L"simulate.crash", "status"), L"ok");
      EXPECT_EQ(report.Of(L"simulate.claim", "status"), L"ok");
    } else {
      EXPECT_EQ(report.Of(L"simulate.crash", "status"), L"warn");
      EXPECT_NE(report.Of(L"simulate.crash").find(L"is too long to start a program from (MAX_PATH)"),
                std::wstring::npos)
          << host_play::Narrow(report.Of(L"simulate.crash"));
      EXPECT_FALSE(report.Has(L"simulate.claim"));
    }
    EXPECT_TRUE(DoctorFoldersIn(setup.temp).empty()) << "the copy's folder is gone either way";
  }
}

// Links "lumora-doctor-<n>" in `temp` to `target` for n = 4, 12, ... 4092:
// under Wine on its Unix side (Wine's own CreateSymbolicLinkW makes
// nothing), on Windows as directory links (developer mode or an elevated
// account may make them).
bool PlantLinks(const std::wstring& temp, const std::wstring& target) {
  using GetUnixName = char*(CDECL*)(LPCWSTR);
  auto unix_name = reinterpret_cast<GetUnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) {
    for (DWORD n = 4; n < 4096; n += 8) {
      if (!::CreateSymbolicLinkW((temp + L"lumora-doctor-" + std::to_wstring(n)).c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */))
        return false;
    }
    return true;
  }
  char* unix_target = unix_name(target.c_str());
  char* unix_temp = unix_name(temp.c_str());
  const std::string target_text = unix_target != nullptr ? unix_target : "";
  const std::string temp_text = unix_temp != nullptr ? unix_temp : "";
  ::HeapFree(::GetProcessHeap(), 0, unix_target);
  ::HeapFree(::GetProcessHeap(), 0, unix_temp);
  if (target_text.empty() || temp_text.empty()) return false;
  const std::wstring script = L"Z:\\bin\\sh -c \"cd '" + host_play::Widen(temp_text) +
                              L"' && for n in $(seq 4 8 4092); do ln -s '" + host_play::Widen(target_text) +
                              L"' lumora-doctor-$n; done\"";
  // Wine reports no end of a Unix program it started: the links are
  // waited for by looking.
  ChildProcess maker;
  if (!maker.StartUnixCommandLine(script)) return false;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::GetFileAttributesW((temp + L"lumora-doctor-4092").c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(50);
  }
  return false;
}

// A temporary directory where others can create folders (as every user can
// in C:\Windows\Temp, where SYSTEM's temporary files go): folders and links
// wait at every name the doctor once used (lumora-doctor-<pid>), and a racer
// replaces any tavi.exe that appears in a new folder with a program that only
// proves it ran. Nothing outside the doctor's own folder changes, and no
// replaced copy runs.
TEST(Doctor, SimulationInATemporaryDirectoryOthersWriteTouchesOnlyItsOwnFolder) {
  DoctorSetup setup;
  ASSERT_TRUE(setup.Build());
  const std::wstring victim = setup.dir.Make(L"victim");
  ASSERT_TRUE(WriteTextFile(victim + L"\\tavi.exe", "victim"));
  std::set<std::wstring> planted;
  for (DWORD pid = 4; pid <= 4096; pid += 4) {
    const std::wstring name = L"lumora-doctor-" + std::to_wstring(pid);
    planted.insert(name);
    if (pid % 8 == 0) {
      ASSERT_TRUE(::CreateDirectoryW((setup.temp + name).c_str(), nullptr));
      ASSERT_TRUE(WriteTextFile(setup.temp + name + L"\\tavi.exe", "planted"));
    }
  }
  // The other half as links to the victim's folder.
  ASSERT_TRUE(PlantLinks(setup.temp, victim));
  ASSERT_TRUE(WriteTextFile(setup.temp + L"lumora-doctor-12\\probe-through-link", "x"));
  ASSERT_EQ(ReadFileBytes(victim + L"\\probe-through-link"), "x") << "the links lead to the victim";
  ASSERT_TRUE(::DeleteFileW((victim + L"\\probe-through-link").c_str()));

  const std::string replacement = ReadFileBytes(BinPath(L"launch_marker.exe"));
  ASSERT_FALSE(replacement.empty());
  std::atomic<bool> done{false};
  std::atomic<int> replaced{0};
  std::wstring folder_access;  // the racer's thread only, until it is joined
  std::thread racer([&] {
    while (!done) {
      for (const std::wstring& name : DoctorFoldersIn(setup.temp)) {
        if (planted.count(name) != 0) continue;
        if (folder_access.empty()) folder_access = AccessListOf(setup.temp + name);
        // The copy the doctor wrote is overwritten; none is made where there
        // is none, which would only race the doctor's own removal of the
        // folder (and fill a folder whose list lets no other user write).
        const std::wstring copy = setup.temp + name + L"\\tavi.exe";
        const ScopedFileHandle file(::CreateFileW(copy.c_str(), GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
        if (!file) continue;
        DWORD written = 0;
        if (::WriteFile(file.get(), replacement.data(), static_cast<DWORD>(replacement.size()), &written, nullptr) &&
            written == replacement.size())
          ++replaced;
      }
    }
  });
  const ChainRun run = setup.Run(L"--json --simulate tavi.exe");
  done = true;
  racer.join();
  SCOPED_TRACE(run.Transcript());
  const Report report = Parse(run);

  // No replaced copy ran: the copy that crashed is the doctor's, or the
  // doctor refused to start one that changed.
  const std::wstring crash = report.Of(L"simulate.crash");
  const bool ran_its_own = report.Of(L"simulate.crash", "status") == L"ok" &&
                           crash.find(L"stopped at its exception 0xC0000005") != std::wstring::npos;
  // Either is sound. The racer here has rights no other user has there
  // (Wine keeps no access list but the Unix mode), and between the handle
  // that wrote the copy and the one that holds it for the start it wins
  // now and then; the doctor then sees the change and starts nothing.
  EXPECT_TRUE(ran_its_own ||
              crash.find(L"was changed by someone else after the doctor wrote it: not started") != std::wstring::npos)
      << "replaced " << replaced << " times; " << host_play::Narrow(crash);
  for (const std::wstring& name : DoctorFoldersIn(setup.temp)) {
    EXPECT_FALSE(::GetFileAttributesW((setup.temp + name + L"\\tavi.exe.ran").c_str()) != INVALID_FILE_ATTRIBUTES)
        << "a replaced copy ran in " << host_play::Narrow(name);
  }
  // The folder's own access list: the doctor's user and SYSTEM, nobody
  // else (Wine keeps it as the Unix mode: no Everyone entry reads back).
  EXPECT_NE(folder_access.find(L"D:"), std::wstring::npos) << host_play::Narrow(folder_access);
  EXPECT_NE(folder_access.find(L";;;SY)"), std::wstring::npos) << host_play::Narrow(folder_access);
  EXPECT_EQ(folder_access.find(L";;;WD)"), std::wstring::npos) << host_play::Narrow(folder_access);
  EXPECT_EQ(folder_access.find(L";;;BU)"), std::wstring::npos) << host_play::Narrow(folder_access);
  // Nothing planted changed, nothing behind a link either.
  EXPECT_EQ(ReadFileBytes(victim + L"\\tavi.exe"), "victim");
  for (DWORD pid = 8; pid <= 4096; pid += 8) {
    EXPECT_EQ(ReadFileBytes(setup.temp + L"lumora-doctor-" + std::to_wstring(pid) + L"\\tavi.exe"), "planted") << pid;
  }
  size_t left = 0;
  for (const std::wstring& name : DoctorFoldersIn(setup.temp)) left += planted.count(name) == 0 ? 1 : 0;
  // The copy the racer wrote over is still the file the doctor made: it goes,
  // and the folder with it, whether it ran or not.
  EXPECT_EQ(left, 0u) << "the doctor's own folder is gone";
  EXPECT_EQ(DoctorFoldersIn(setup.temp).size() - left, planted.size());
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
  const Report report = Parse(run);
  Statuses expected = kHealthy;
  expected[L"dump.space"] = L"ok";
  EXPECT_EQ(OfTheSetup(report.StatusesOf()), expected);
  const std::wstring space = report.Of(L"dump.space");
  const std::wstring head = L"process " + std::to_wstring(tavi.pid()) + L" (tavi.exe) has ";
  ASSERT_EQ(space.substr(0, head.size()), head);
  EXPECT_GT(std::wcstoul(space.c_str() + head.size(), nullptr, 10), 0ul) << "a running process commits memory";
}

}  // namespace
}  // namespace lumora::test
