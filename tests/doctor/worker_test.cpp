// The doctor's worker: what the doctor must not run with its own rights (the
// module, the dbghelp.dll it loads, the crashed copy, the reporter) runs in
// the doctor started again with a token of the user's rights. Under Wine
// every token reports elevated except a child started with the linked
// token, so a planted DLL that records its process's elevation shows who ran
// it; the restricted token, which Wine makes but does not enforce, is shown
// by what was asked of the calls that make it. The worker's answer is read
// as hostile text: each way it can fail is a finding, never a crash.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_resource.h"
#include "doctor/dbghelp_worker.h"
#include "doctor/judges.h"
#include "doctor/worker.h"
#include "doctor/worker_token.h"
#include "host_play/output_line.h"
#include "lumora/wer_suite.h"
#include "support/chain_run.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

using doctor::Findings;
using doctor::Status;

// What the elevation marker recorded: each line "elevated=0" or "=1".
struct Marks {
  size_t elevated = 0;
  size_t not_elevated = 0;
};

Marks MarksIn(const std::wstring& file) {
  const std::string text = ReadFileBytes(file);
  Marks marks;
  for (size_t at = text.find("elevated="); at != std::string::npos; at = text.find("elevated=", at + 1)) {
    if (text.compare(at, 10, "elevated=1") == 0) ++marks.elevated;
    if (text.compare(at, 10, "elevated=0") == 0) ++marks.not_elevated;
  }
  return marks;
}

bool TokenIsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  return sid;
}

// The 32-bit system's dbghelp.dll, as the module names it.
std::wstring SystemDbghelp() {
  wchar_t folder[MAX_PATH] = {};
  BOOL wow64 = FALSE;
  const UINT length = ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64
                          ? ::GetSystemWow64DirectoryW(folder, MAX_PATH)
                          : ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length) + L"\\dbghelp.dll";
}

// An elevated doctor (every token is one under Wine) with its settings in a
// sandbox: the module, the reporter and the doctor in a program folder, no
// token of the test's choosing presented to it.
struct ElevatedSetup {
  ScratchDir dir{L"worker"};
  RegistrySandbox registry;
  std::wstring root = dir.Make(L"Lumora");
  std::wstring program = dir.Make(L"Lumora\\lumora6");
  std::wstring dll = program + L"\\lumorawer.dll";
  std::wstring doctor = program + L"\\lumorawer-doctor.exe";
  std::wstring temp = dir.Make(L"temp") + L"\\";
  std::wstring marks = dir.Join(L"marks.txt");

  bool Build(bool registered = true) {
    return registry.ok() && CopyFileTo(BinPath(L"lumorawer.dll"), dll) &&
           CopyFileTo(BinPath(L"dorederevoziva.exe"), program + L"\\dorederevoziva.exe") &&
           CopyFileTo(BinPath(L"sandboxed_doctor.exe"), doctor) &&
           SetString(registry.machine(), L"Software\\Corvanta\\Lumora\\6.0\\Common", L"InstallRoot", root) ==
               ERROR_SUCCESS &&
           (!registered || SetDword(registry.machine(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS);
  }
  ChainRun Run(const std::wstring& arguments) const {
    return RunChain(L"\"" + doctor + L"\" --sandbox " + registry.root() + L" " + arguments, dir,
                    {{L"TMP", temp}, {L"TEMP", temp}, {L"LUMORA_ELEVATION_MARKER", marks}});
  }
};

nlohmann::json Document(const ChainRun& run) {
  return nlohmann::json::parse(host_play::Narrow(run.Text()), nullptr, false);
}

std::wstring FindingOf(const nlohmann::json& document, const std::string& check, const char* field = "finding") {
  if (!document.is_object() || !document["findings"].is_array()) return L"<no report>";
  for (const nlohmann::json& item : document["findings"]) {
    if (item.value("check", "") == check) return host_play::Widen(item.value(field, std::string("<none>")));
  }
  return L"<no line>";
}

// The simulated crash under an elevated doctor: the module and the
// dbghelp.dll it chooses (a marker, planted in the installation folder its
// user writes) are loaded, the reporter started, in the worker only, whose
// token is not elevated; the host's lines and the reporter's come back in the
// report, the JSON one included.
TEST(DoctorWorker, ASimulationRunsInAWorkerWhoseTokenIsNotElevated) {
  ElevatedSetup setup;
  ASSERT_TRUE(setup.Build());
  ASSERT_TRUE(CopyFileTo(BinPath(L"elevation_marker.dll"), setup.program + L"\\dbghelp.dll"));
  const ChainRun run = setup.Run(L"--json --simulate tavi.exe --launch");
  SCOPED_TRACE(run.Transcript());
  const nlohmann::json document = Document(run);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(FindingOf(document, "simulate.crash", "status"), L"ok");
  EXPECT_EQ(FindingOf(document, "simulate.claim", "status"), L"ok");
  EXPECT_EQ(FindingOf(document, "simulate.worker"), L"<no line>");
  const Marks marks = MarksIn(setup.marks);
  EXPECT_EQ(marks.elevated, 0u) << "the planted dbghelp.dll ran in an elevated process";
  EXPECT_GE(marks.not_elevated, 1u) << "the module loaded the planted dbghelp.dll in the worker";
  // The module's host lines and the reporter's own are in the one object.
  ASSERT_TRUE(document["transcript"].is_array());
  bool loading = false;
  bool reporter = false;
  for (const nlohmann::json& line : document["transcript"]) {
    const std::string text = line.is_string() ? line.get<std::string>() : "";
    loading = loading || text.rfind("loading ", 0) == 0;
    reporter = reporter || text.rfind("reporter: [dorederevoziva]", 0) == 0;
  }
  EXPECT_TRUE(loading);
  EXPECT_TRUE(reporter);
  EXPECT_FALSE(run.AnyContains(L"--launch starts the line")) << "no announcement under --json";
}

// The module's choice of dbghelp.dll (install.dbghelp) loads each candidate.
// An elevated doctor makes it in a worker: a marker planted as the
// installation's dbghelp.dll, in a folder that only administrators may write
// (so the doctor does not stop at reading the file), runs on a plain run
// (no --simulate) in a process that is not elevated, and never in the
// doctor. The marker has no MiniDumpWriteDump: the worker's answer says so.
TEST(DoctorWorker, TheDbghelpChoiceLoadsTheInstallationsCopyOnlyInAWorker) {
  ElevatedSetup setup;
  ASSERT_TRUE(setup.Build());
  const std::wstring planted = setup.program + L"\\dbghelp.dll";
  ASSERT_TRUE(CopyFileTo(BinPath(L"elevation_marker.dll"), planted));
  const ChainRun run = setup.Run(L"--admin-only --json");
  SCOPED_TRACE(run.Transcript());
  const nlohmann::json document = Document(run);
  ASSERT_TRUE(document.is_object());
  ASSERT_EQ(FindingOf(document, "install.writable", "status"), L"ok") << "the folder does not read as admin-only";
  EXPECT_EQ(FindingOf(document, "install.dbghelp", "status"), L"warn");
  EXPECT_EQ(FindingOf(document, "install.dbghelp"), L"the system's copy: the installation's " + planted +
                                                        L" loads but does not export MiniDumpWriteDump; " +
                                                        SystemDbghelp() + L" is used");
  const Marks marks = MarksIn(setup.marks);
  EXPECT_EQ(marks.elevated, 0u) << "the planted dbghelp.dll ran in the elevated doctor";
  EXPECT_GE(marks.not_elevated, 1u) << "the choice was not made with the installation's copy";
  EXPECT_EQ(run.processes, 2u) << "the doctor and one worker";
}

// The choice read back from its worker: each copy the module can take comes
// back whole, and anything else than the choice for the installation the
// worker was given is refused, its worker named as the fault.
TEST(DoctorWorker, ADbghelpChoiceIsReadBackWholeOrRefused) {
  const std::wstring folder = L"C:\\Suite\\lumora6";
  const std::wstring suite_copy = folder + L"\\dbghelp.dll";
  const std::wstring system_copy = SystemDbghelp();
  InstallationDirectoryFinding installation;
  installation.directory = folder;
  installation.source = InstallationSource::kInstallRootMachine;
  auto choice = [&](DbgHelpCopy copy, DbgHelpCandidateFinding suite, DbgHelpCandidateFinding system) {
    DbgHelpChoice made;
    made.copy = copy;
    made.path = copy == DbgHelpCopy::kInstallation ? suite.path : copy == DbgHelpCopy::kSystem ? system.path : L"";
    made.installation_copy = suite;
    made.system_copy = system;
    return made;
  };
  const DbgHelpChoice taken[] = {
      choice(DbgHelpCopy::kInstallation, {suite_copy, DbgHelpCandidate::kUsable, 0}, {}),
      choice(DbgHelpCopy::kSystem, {suite_copy, DbgHelpCandidate::kDoesNotLoad, ERROR_BAD_EXE_FORMAT},
             {system_copy, DbgHelpCandidate::kUsable, 0}),
      choice(DbgHelpCopy::kNone, {suite_copy, DbgHelpCandidate::kLacksExport, 0},
             {system_copy, DbgHelpCandidate::kDoesNotLoad, ERROR_MOD_NOT_FOUND}),
  };
  for (const DbgHelpChoice& sent : taken) {
    SCOPED_TRACE(DbgHelpCopyName(sent.copy));
    DbgHelpChoice read;
    std::wstring problem;
    ASSERT_TRUE(doctor::DecodeDbgHelpChoice(doctor::EncodeDbgHelpChoice(sent), installation, read, problem))
        << host_play::Narrow(problem);
    EXPECT_EQ(read.copy, sent.copy);
    EXPECT_EQ(read.path, sent.path);
    EXPECT_EQ(read.installation.directory, folder);
    EXPECT_EQ(read.installation.source, InstallationSource::kInstallRootMachine) << "the doctor's own finding";
    for (const auto& [got, want] : {std::make_pair(&read.installation_copy, &sent.installation_copy),
                                    std::make_pair(&read.system_copy, &sent.system_copy)}) {
      EXPECT_EQ(got->path, want->path);
      EXPECT_EQ(got->state, want->state);
      EXPECT_EQ(got->error, want->error);
    }
  }
  // No installation: its copy had no folder to be looked in.
  {
    DbgHelpChoice read;
    std::wstring problem;
    EXPECT_TRUE(doctor::DecodeDbgHelpChoice(
        doctor::EncodeDbgHelpChoice(choice(DbgHelpCopy::kSystem, {L"", DbgHelpCandidate::kNoDirectory, 0},
                                           {system_copy, DbgHelpCandidate::kUsable, 0})),
        InstallationDirectoryFinding{}, read, problem))
        << host_play::Narrow(problem);
  }

  const nlohmann::json system_taken = nlohmann::json::parse(doctor::EncodeDbgHelpChoice(taken[1]));
  const std::string elsewhere = "C:\\Users\\someone\\dbghelp.dll";
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::wstring says;
  } refused[] = {
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }, L"is not one JSON object"},
      {"an unknown copy", [](nlohmann::json& j) { j["copy"] = "beside"; }, L"is not a choice of dbghelp.dll"},
      {"no system copy", [](nlohmann::json& j) { j.erase("system_copy"); }, L"is not a choice of dbghelp.dll"},
      {"an unknown state", [](nlohmann::json& j) { j["system_copy"]["state"] = "fine"; },
       L"is not a choice of dbghelp.dll"},
      {"an error wider than 32 bits", [](nlohmann::json& j) { j["installation_copy"]["error"] = 4294967296ull; },
       L"is not a choice of dbghelp.dll"},
      {"an error for a copy that loaded", [](nlohmann::json& j) { j["system_copy"]["error"] = 5; },
       L"is not a choice of dbghelp.dll"},
      {"the installation's copy looked for in another folder",
       [&](nlohmann::json& j) { j["installation_copy"]["path"] = elsewhere; },
       L"its choice is not one the module makes for C:\\Suite\\lumora6"},
      {"a system copy from another folder",
       [&](nlohmann::json& j) { j["system_copy"]["path"] = elsewhere, j["path"] = elsewhere; },
       L"its choice is not one the module makes for"},
      {"a path that is not the copy taken", [&](nlohmann::json& j) { j["path"] = elsewhere; },
       L"its choice is not one the module makes for"},
      {"the system's copy taken over a usable installation's",
       [](nlohmann::json& j) { j["installation_copy"]["state"] = "usable", j["installation_copy"]["error"] = 0; },
       L"its choice is not one the module makes for"},
      {"no copy taken where the system's is usable", [](nlohmann::json& j) { j["copy"] = "none", j["path"] = ""; },
       L"its choice is not one the module makes for"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    nlohmann::json answer = system_taken;
    c.change(answer);
    DbgHelpChoice untouched;
    untouched.path = L"untouched";
    std::wstring problem;
    EXPECT_FALSE(doctor::DecodeDbgHelpChoice(answer.dump(), installation, untouched, problem));
    EXPECT_NE(problem.find(c.says), std::wstring::npos) << host_play::Narrow(problem);
    EXPECT_EQ(untouched.path, L"untouched");
  }
}

// The worker that makes the choice, as a real process: the doctor's own
// worker mode answers with the module's choice in the folder it is given;
// one that cannot start, ends without answering, or answers with anything
// else is named, and install.dbghelp says the choice could not be asked (a
// warn: the doctor's failure tells nothing of the dump).
TEST(DoctorWorker, ADbghelpWorkerThatFailsToAnswerIsNamedInTheDbghelpLine) {
  ScratchDir dir{L"choice"};
  const std::wstring folder = dir.Make(L"lumora6");
  ASSERT_TRUE(CopyFileTo(BinPath(L"plain_probe.dll"), folder + L"\\dbghelp.dll"));
  InstallationDirectoryFinding installation;
  installation.directory = folder;
  const std::wstring other_answer = dir.Join(L"other.json");
  ASSERT_TRUE(WriteTextFile(other_answer,
                            R"({"copy":"installation","path":"C:\\x\\dbghelp.dll",)"
                            R"("installation_copy":{"path":"C:\\x\\dbghelp.dll","state":"usable","error":0},)"
                            R"("system_copy":{"path":"","state":"not-tried","error":0}})"));
  const std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
  const struct {
    const char* name;
    std::wstring program;
    std::vector<std::wstring> words;
    std::wstring says;  // empty: the choice is read
  } cases[] = {
      {"the doctor's own worker", BinPath(L"lumorawer-doctor.exe"), {doctor::kDbghelpWorkerSwitch, folder}, L""},
      {"cannot start", BinPath(L"no-such-program.exe"), {}, L"could not be started as the worker with "},
      {"ends without answering",
       BinPath(L"puppet.exe"),
       {L"--exit=7"},
       L"exit code 0x00000007) gave no answer the doctor reads: it wrote nothing"},
      {"answers with garbage", cmd, {L"/c", L"echo", L"{not json"}, L"what it wrote is not one JSON object"},
      {"answers for another installation",
       cmd,
       {L"/c", L"type", other_answer},
       L"gave no answer the doctor reads: its choice is not one the module makes for " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctor::WorkerRun run;
    run.program = c.program;
    run.words = c.words;
    run.timeout_ms = 20000;
    DbgHelpChoice choice;
    std::wstring problem;
    const bool read = doctor::AskWorkerForDbgHelpChoice(run, doctor::MakeWorkerToken(), installation, choice, problem);
    EXPECT_EQ(read, c.says.empty()) << host_play::Narrow(problem);
    if (c.says.empty()) {
      EXPECT_EQ(choice.copy, DbgHelpCopy::kSystem);
      EXPECT_EQ(choice.installation_copy.state, DbgHelpCandidate::kLacksExport);
      EXPECT_EQ(choice.path, SystemDbghelp());
      continue;
    }
    EXPECT_NE(problem.find(c.says), std::wstring::npos) << host_play::Narrow(problem);
    doctor::DbghelpFacts facts;
    facts.folder_copy = folder + L"\\dbghelp.dll";
    facts.not_asked = problem;
    const doctor::Finding line = doctor::JudgeDbghelp(facts);
    EXPECT_EQ(line.status, Status::kWarn);
    EXPECT_EQ(line.finding, L"the module's choice of dbghelp.dll could not be asked: " + problem);
    EXPECT_EQ(line.path, facts.folder_copy);
  }
}

// The attacks on the elevated doctor, each with a marker DLL that Windows'
// search order would load (scripts/wine-run's WINEDLLOVERRIDES gives that
// order for bcrypt.dll and dbghelp.dll under Wine): it must never run in an
// elevated process.
TEST(DoctorWorker, APlantedDllNeverRunsInAnElevatedProcess) {
  // In the work folder: a racer puts a bcrypt.dll into every new folder
  // the doctor makes, before the copy there starts.
  {
    SCOPED_TRACE("bcrypt.dll planted in the work folder");
    ElevatedSetup setup;
    ASSERT_TRUE(setup.Build());
    const std::wstring marker = BinPath(L"elevation_marker.dll");
    std::atomic<bool> done{false};
    std::atomic<int> planted{0};
    std::thread racer([&] {
      while (!done) {
        WIN32_FIND_DATAW data = {};
        HANDLE find = ::FindFirstFileW((setup.temp + L"lumora-doctor-*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
          if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
          const std::wstring target = setup.temp + data.cFileName + L"\\bcrypt.dll";
          if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
              ::CopyFileW(marker.c_str(), target.c_str(), TRUE))
            ++planted;
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
      }
    });
    const ChainRun run = setup.Run(L"--json --simulate tavi.exe");
    done = true;
    racer.join();
    SCOPED_TRACE(run.Transcript());
    EXPECT_GE(planted.load(), 1) << "the racer never planted: the row shows nothing";
    EXPECT_EQ(MarksIn(setup.marks).elevated, 0u);
  }
  // As a module registered per user only, in a folder of the user's
  // profile, where no installation holds a lumorawer.dll to be judged
  // instead: its own check fails, and it is never loaded.
  {
    SCOPED_TRACE("a per-user registered module in a profile folder");
    ElevatedSetup setup;
    ASSERT_TRUE(setup.Build(false));
    ASSERT_TRUE(::DeleteFileW(setup.dll.c_str()));
    const std::wstring planted = setup.dir.Make(L"profile\\AppData\\Local\\x") + L"\\lumorawer.dll";
    ASSERT_TRUE(CopyFileTo(BinPath(L"elevation_marker.dll"), planted));
    ASSERT_EQ(SetDword(setup.registry.user(), suite::kWerModulesKey, planted, 0), ERROR_SUCCESS);
    const ChainRun run = setup.Run(L"--json --simulate tavi.exe");
    SCOPED_TRACE(run.Transcript());
    const nlohmann::json document = Document(run);
    EXPECT_EQ(FindingOf(document, "module", "status"), L"FAIL");
    EXPECT_EQ(FindingOf(document, "simulate.crash"),
              L"not simulated: " + planted + L" failed its own check (module), and is never loaded");
    const Marks marks = MarksIn(setup.marks);
    EXPECT_EQ(marks.elevated + marks.not_elevated, 0u) << "the planted module ran";
  }
}

// A bcrypt.dll beside a copy of the doctor would run before main, with the
// doctor's rights, were it imported: its imports name only DLLs the system
// maps from its own directory whatever folder the program is in.
TEST(DoctorWorker, ADllBesideACopyOfTheDoctorIsNeverLoaded) {
  ScratchDir dir{L"beside"};
  const std::wstring folder = dir.Make(L"copy");
  ASSERT_TRUE(CopyFileTo(BinPath(L"lumorawer-doctor.exe"), folder + L"\\lumorawer-doctor.exe"));
  ASSERT_TRUE(CopyFileTo(BinPath(L"elevation_marker.dll"), folder + L"\\bcrypt.dll"));
  const std::wstring marks = dir.Join(L"marks.txt");
  const ChainRun run =
      RunChain(L"\"" + folder + L"\\lumorawer-doctor.exe\" --version", dir, {{L"LUMORA_ELEVATION_MARKER", marks}});
  SCOPED_TRACE(run.Transcript());
  EXPECT_TRUE(run.Find(L"lumorawer-doctor 6.0.0.0"));
  EXPECT_EQ(MarksIn(marks).elevated, 0u) << "the doctor imports bcrypt.dll, which the loader looks for beside it";
}

// --launch in text mode: the announcement comes only where a reporter then
// starts, never for the installer form (nothing is started), a refused
// simulation or a line that names no program; the reporter's own lines come
// below the header, in the transcript. A line that names no program (a
// module that found no reporter gives "" -pid=...) is a FAIL.
TEST(DoctorWorker, TheLaunchIsAnnouncedOnlyWhereAReporterStarts) {
  const std::wstring announcement =
      L"lumorawer-doctor: --launch starts the line the module gives for real, as WER would";
  const struct {
    const char* name;
    const wchar_t* image;
    bool nameless_line;  // the module is one whose line names no program
    bool module_fails;
    bool announced;
    std::wstring line;  // the simulate.line prefix, after the status
    DWORD processes;    // in the chain: the doctor, its worker, the copy, a reporter
  } cases[] = {
      {"the suite's program", L"tavi.exe", false, false, true, L"ok    simulate.line         \"", 4},
      {"the installer form", L"setup.exe", false, false, false, L"ok    simulate.line         \"", 3},
      {"a line that names no program", L"tavi.exe", true, false, false,
       L"FAIL  simulate.line         \"\" -pid=%ld -tid=1 -event=%ld: the line names no program", 3},
      {"a module that failed its check", L"tavi.exe", false, true, false, L"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElevatedSetup setup;
    ASSERT_TRUE(setup.Build(!c.module_fails));
    // The installation's own DLL is the one simulated, whatever --dll names.
    if (c.nameless_line) {
      ASSERT_TRUE(::CopyFileW(BinPath(L"nameless_reporter_module.dll").c_str(), setup.dll.c_str(), FALSE));
    }
    if (c.module_fails) {
      // No installation's DLL to judge: the registered one is.
      ASSERT_TRUE(::DeleteFileW(setup.dll.c_str()));
      const std::wstring planted = setup.dir.Make(L"profile") + L"\\lumorawer.dll";
      ASSERT_TRUE(WriteTextFile(planted, "not a DLL"));
      ASSERT_EQ(SetDword(setup.registry.user(), suite::kWerModulesKey, planted, 0), ERROR_SUCCESS);
    }
    const ChainRun run = setup.Run(L"--simulate " + std::wstring(c.image) + L" --launch");
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.Find(announcement), c.announced);
    EXPECT_FALSE(run.Find(L"[dorederevoziva]")) << "a reporter's line outside the report";
    ASSERT_FALSE(run.lines.empty());
    const size_t header =
        std::find_if(run.lines.begin(), run.lines.end(),
                     [](const std::wstring& l) { return l.rfind(L"lumorawer-doctor 6.0.0.0", 0) == 0; }) -
        run.lines.begin();
    EXPECT_LE(header, 1u) << "the header starts the report, the announcement alone above it";
    if (!c.line.empty()) {
      EXPECT_TRUE(run.Find(c.line)) << host_play::Narrow(c.line);
    } else {
      EXPECT_TRUE(run.Find(L"warn  simulate.crash        not simulated: "));
      EXPECT_FALSE(run.Find(L"ok    simulate.line"));
    }
    EXPECT_EQ(run.Find(L"      host: reporter: [dorederevoziva] result: all checks passed"), c.processes == 4);
    EXPECT_EQ(run.processes, c.processes);
  }
}

// The token asked for, by the doctor's own token. Wine hands out a working
// filtered token; the restricted one it makes without restricting anything,
// so that path is shown by the arguments of the calls that make it.
TEST(DoctorWorker, TheWorkerTokenHasNoMoreRightsThanTheUser) {
  // The real token (elevated, split under Wine): the filtered half.
  {
    const doctor::WorkerToken token = doctor::MakeWorkerToken();
    EXPECT_EQ(token.problem, L"");
    EXPECT_EQ(static_cast<int>(token.kind), static_cast<int>(doctor::WorkerTokenKind::kLinked));
    ASSERT_TRUE(token.token);
    EXPECT_FALSE(TokenIsElevated(token.token.get()));
  }
  const std::vector<BYTE> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  const std::vector<BYTE> medium = WellKnownSid(WinMediumLabelSid);
  const std::vector<BYTE> system = WellKnownSid(WinLocalSystemSid);
  const struct {
    const char* name;
    bool elevated;
    TOKEN_ELEVATION_TYPE type;
    bool as_system;
    bool linked_identification_only;  // duplicating the linked token fails, as without the TCB privilege
    doctor::WorkerTokenKind expected;
  } cases[] = {
      {"unelevated user", false, TokenElevationTypeLimited, false, false, doctor::WorkerTokenKind::kOwn},
      {"administrator without a split token", true, TokenElevationTypeDefault, false, false,
       doctor::WorkerTokenKind::kRestricted},
      {"SYSTEM", true, TokenElevationTypeFull, true, false, doctor::WorkerTokenKind::kRestricted},
      {"SYSTEM, reporting itself unelevated", false, TokenElevationTypeDefault, true, false,
       doctor::WorkerTokenKind::kRestricted},
      {"split token handed out for identification only", true, TokenElevationTypeFull, false, true,
       doctor::WorkerTokenKind::kRestricted},
      {"split token", true, TokenElevationTypeFull, false, false, doctor::WorkerTokenKind::kLinked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedImportHook<&::GetTokenInformation> query(
        ThisModule(), [&](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID out, DWORD size, PDWORD needed) -> BOOL {
          if (kind == TokenElevation && size >= sizeof(TOKEN_ELEVATION)) {
            static_cast<TOKEN_ELEVATION*>(out)->TokenIsElevated = c.elevated ? 1 : 0;
            return TRUE;
          }
          if (kind == TokenElevationType && size >= sizeof(TOKEN_ELEVATION_TYPE)) {
            *static_cast<TOKEN_ELEVATION_TYPE*>(out) = c.type;
            return TRUE;
          }
          const BOOL answer = query.original()(token, kind, out, size, needed);
          if (answer && kind == TokenUser && c.as_system) {
            static BYTE system_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            ::CopySid(SECURITY_MAX_SID_SIZE, system_user + sizeof(TOKEN_USER), const_cast<BYTE*>(system.data()));
            static_cast<TOKEN_USER*>(out)->User.Sid = system_user + sizeof(TOKEN_USER);
          }
          return answer;
        });
    ScopedImportHook<&::DuplicateTokenEx> duplicate(
        ThisModule(),
        [&](HANDLE from, DWORD access, LPSECURITY_ATTRIBUTES attributes, SECURITY_IMPERSONATION_LEVEL level,
            TOKEN_TYPE type, PHANDLE out) -> BOOL {
          if (c.linked_identification_only) {
            ::SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
            return FALSE;
          }
          return duplicate.original()(from, access, attributes, level, type, out);
        });
    DWORD restrict_flags = 0;
    std::vector<std::vector<BYTE>> disabled;
    DWORD privileges_deleted = 99;
    DWORD sids_restricted = 99;
    ScopedImportHook<&::CreateRestrictedToken> restrict(
        ThisModule(),
        [&](HANDLE from, DWORD flags, DWORD disable_count, PSID_AND_ATTRIBUTES disable, DWORD delete_count,
            PLUID_AND_ATTRIBUTES delete_privileges, DWORD restrict_count, PSID_AND_ATTRIBUTES restrict_sids,
            PHANDLE out) -> BOOL {
          restrict_flags = flags;
          for (DWORD i = 0; i < disable_count; ++i) {
            const BYTE* sid = static_cast<const BYTE*>(disable[i].Sid);
            disabled.emplace_back(sid, sid + ::GetLengthSid(disable[i].Sid));
          }
          privileges_deleted = delete_count;
          sids_restricted = restrict_count;
          return restrict.original()(from, flags, disable_count, disable, delete_count, delete_privileges,
                                     restrict_count, restrict_sids, out);
        });
    std::vector<BYTE> level;
    ScopedImportHook<&::SetTokenInformation> label(
        ThisModule(), [&](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID in, DWORD size) -> BOOL {
          if (kind == TokenIntegrityLevel) {
            const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(in)->Label.Sid;
            level.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
            EXPECT_EQ(static_cast<TOKEN_MANDATORY_LABEL*>(in)->Label.Attributes,
                      static_cast<DWORD>(SE_GROUP_INTEGRITY));
          }
          return label.original()(token, kind, in, size);
        });
    ASSERT_TRUE(query.installed() && duplicate.installed()&& restrict.installed() && label.installed());
    const doctor::WorkerToken token = doctor::MakeWorkerToken();
    EXPECT_EQ(token.problem, L"");
    EXPECT_EQ(static_cast<int>(token.kind), static_cast<int>(c.expected));
    EXPECT_EQ(static_cast<bool>(token.token), c.expected != doctor::WorkerTokenKind::kOwn);
    if (c.expected == doctor::WorkerTokenKind::kRestricted) {
      EXPECT_EQ(restrict_flags, static_cast<DWORD>(DISABLE_MAX_PRIVILEGE));
      ASSERT_EQ(disabled.size(), 1u);
      EXPECT_EQ(disabled[0], std::vector<BYTE>(administrators.begin(), administrators.begin() + disabled[0].size()));
      EXPECT_EQ(privileges_deleted, 0u);
      EXPECT_EQ(sids_restricted, 0u);
      EXPECT_EQ(level, std::vector<BYTE>(medium.begin(), medium.begin() + (level.empty() ? 0 : level.size())));
      EXPECT_FALSE(level.empty()) << "no integrity level was set";
    } else {
      EXPECT_TRUE(disabled.empty()) << "a restricted token was made";
    }
  }
}

// A token that cannot be made, and the restricted one that is made: the
// worker is not started without one, and is started with the one made.
TEST(DoctorWorker, TheWorkerStartsWithTheTokenMadeForItOrNotAtAll) {
  ScopedImportHook<&::GetTokenInformation> query(
      ThisModule(), [&](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID out, DWORD size, PDWORD needed) -> BOOL {
        if (kind == TokenElevationType && size >= sizeof(TOKEN_ELEVATION_TYPE)) {
          *static_cast<TOKEN_ELEVATION_TYPE*>(out) = TokenElevationTypeDefault;
          return TRUE;
        }
        return query.original()(token, kind, out, size, needed);
      });
  bool fail_label = true;
  ScopedImportHook<&::SetTokenInformation> label(
      ThisModule(), [&](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID in, DWORD size) -> BOOL {
        if (fail_label) {
          ::SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        }
        return label.original()(token, kind, in, size);
      });
  HANDLE given = nullptr;
  size_t starts = 0;
  ScopedImportHook<&::CreateProcessAsUserW> start(
      ThisModule(),
      [&](HANDLE token, LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process, LPSECURITY_ATTRIBUTES thread,
          BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
          LPPROCESS_INFORMATION information) -> BOOL {
        given = token;
        ++starts;
        return start.original()(token, application, line, process, thread, inherit, flags, environment, folder, startup,
                                information);
      });
  ASSERT_TRUE(query.installed() && label.installed() && start.installed());
  doctor::SimulateOptions options;
  options.image = L"tavi.exe";
  options.dll = BinPath(L"lumorawer.dll");
  std::vector<std::wstring> transcript;
  Findings findings = doctor::SimulateInWorker(options, transcript);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].check, L"simulate.worker");
  EXPECT_EQ(findings[0].status, Status::kFail);
  EXPECT_NE(findings[0].finding.find(L"no token for the worker: the restricted token's integrity level could not be "
                                     L"set to Medium: error 5"),
            std::wstring::npos);
  EXPECT_EQ(starts, 0u);

  fail_label = false;
  const doctor::WorkerToken token = doctor::MakeWorkerToken();
  ASSERT_EQ(static_cast<int>(token.kind), static_cast<int>(doctor::WorkerTokenKind::kRestricted));
  doctor::WorkerRun run;
  run.program = BinPath(L"puppet.exe");
  run.words = {L"--exit=0"};
  findings = doctor::RunWorker(run, token, transcript);
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(given, token.token.get());
}

// Every way a worker can fail, with a real process each: a finding that
// names it, and no handle of it left in the doctor.
TEST(DoctorWorker, AWorkerThatFailsIsAFindingThatNamesHowAndLeavesNoHandle) {
  const std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
  ScratchDir dir{L"answers"};
  const std::wstring answer_file = dir.Join(L"answer.json");
  ASSERT_TRUE(
      WriteTextFile(answer_file, "{\"findings\":[{\"check\":\"module\",\"status\":\"ok\"}],\"transcript\":[]}"));
  const struct {
    const char* name;
    std::wstring program;
    std::vector<std::wstring> words;
    DWORD timeout_ms;
    size_t limit;
    std::wstring says;
  } cases[] = {
      {"cannot start", BinPath(L"no-such-program.exe"), {}, 5000, 4096, L"could not be started as the worker with "},
      {"ends without answering",
       BinPath(L"puppet.exe"),
       {L"--exit=7"},
       20000,
       4096,
       L"exit code 0x00000007) gave no answer the doctor reads: it wrote nothing"},
      {"hangs", BinPath(L"puppet.exe"), {L"--wait"}, 1500, 4096, L"the worker did not finish within 1 s: it was ended"},
      {"sends garbage", cmd, {L"/c", L"echo", L"{not json"}, 20000, 4096, L"what it wrote is not one JSON object"},
      {"sends too much",
       cmd,
       {L"/c", L"echo", L"{\"findings\":[],\"transcript\":[]}"},
       20000,
       8,
       L"the worker sent more than 8 bytes: it was ended"},
      {"speaks for another check",
       cmd,
       {L"/c", L"type", answer_file},
       20000,
       4096,
       L"a finding is not one of a simulation's lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctor::WorkerRun run;
    run.program = c.program;
    run.words = c.words;
    run.timeout_ms = c.timeout_ms;
    run.answer_limit = c.limit;
    std::vector<std::wstring> transcript;
    const size_t handles_before = CountOwnHandles();
    const Findings findings = doctor::RunWorker(run, doctor::MakeWorkerToken(), transcript);
    EXPECT_EQ(CountOwnHandles(), handles_before);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].check, L"simulate.worker");
    EXPECT_EQ(findings[0].status, Status::kFail);
    EXPECT_NE(findings[0].finding.find(c.says), std::wstring::npos) << host_play::Narrow(findings[0].finding);
    EXPECT_TRUE(transcript.empty());
  }
}

// A worker that writes its answer and ends between two looks at the pipe:
// the answer is in the pipe still and is read, not taken for none. The
// first look is made to find nothing and the wait that follows it to see
// the end, which is the order a loaded machine gives now and then.
TEST(DoctorWorker, AnAnswerWrittenJustBeforeTheWorkerEndsIsRead) {
  ScratchDir dir{L"late"};
  const std::wstring answer_file = dir.Join(L"answer.json");
  ASSERT_TRUE(WriteTextFile(
      answer_file, R"({"findings":[{"check":"simulate.line","status":"ok","finding":"late"}],"transcript":[]})"));
  bool looked = false;
  bool waited = false;
  ScopedImportHook<&::PeekNamedPipe> peek(
      ThisModule(), [&](HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD left) -> BOOL {
        if (looked) return peek.original()(pipe, buffer, size, read, available, left);
        looked = true;
        if (available != nullptr) *available = 0;
        return TRUE;
      });
  ScopedImportHook<&::WaitForSingleObject> wait(ThisModule(), [&](HANDLE handle, DWORD ms) -> DWORD {
    if (!looked || waited || ms != 0) return wait.original()(handle, ms);
    waited = true;
    return wait.original()(handle, 20000);
  });
  ASSERT_TRUE(peek.installed());
  ASSERT_TRUE(wait.installed());
  doctor::WorkerRun run;
  run.program = L"C:\\windows\\system32\\cmd.exe";
  run.words = {L"/c", L"type", answer_file};
  run.timeout_ms = 20000;
  std::vector<std::wstring> transcript;
  const Findings findings = doctor::RunWorker(run, doctor::MakeWorkerToken(), transcript);
  EXPECT_TRUE(waited);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].check, L"simulate.line") << host_play::Narrow(findings[0].finding);
  EXPECT_EQ(findings[0].finding, L"late");
}

// The answer read back: a finding's every field, and each malformed object
// refused as a whole.
TEST(DoctorWorker, AnAnswerIsReadBackWholeOrRefused) {
  doctor::Finding line = doctor::Line(doctor::Check::kSimulateLine, Status::kFail, L"\"\" -pid=%ld", L"install it");
  line.commands = {{L"reg query HKCU", false, L""}, {L"icacls C:\\x", true, L"for one"}};
  line.cause = L"c";
  line.path = L"C:\\x";
  line.value_type = L"REG_SZ";
  line.error = 0xFFFFFFFF;
  Findings findings;
  std::vector<std::wstring> transcript;
  std::wstring problem;
  ASSERT_TRUE(doctor::DecodeWorkerAnswer(doctor::EncodeWorkerAnswer({line}, {L"host \u00e9", L""}), findings,
                                         transcript, problem))
      << host_play::Narrow(problem);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].check, line.check);
  EXPECT_EQ(findings[0].status, Status::kFail);
  EXPECT_EQ(findings[0].finding, line.finding);
  EXPECT_EQ(findings[0].advice, line.advice);
  EXPECT_EQ(findings[0].cause, line.cause);
  EXPECT_EQ(findings[0].path, line.path);
  EXPECT_EQ(findings[0].value_type, line.value_type);
  EXPECT_EQ(findings[0].error, line.error);
  ASSERT_EQ(findings[0].commands.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(findings[0].commands[i].line, line.commands[i].line);
    EXPECT_EQ(findings[0].commands[i].elevated, line.commands[i].elevated);
    EXPECT_EQ(findings[0].commands[i].label, line.commands[i].label);
  }
  EXPECT_EQ(transcript, (std::vector<std::wstring>{L"host \u00e9", L""}));

  const char* refused[] = {
      "",
      "[]",
      "{\"findings\":[]}",
      "{\"transcript\":[]}",
      "{\"findings\":[],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.\",\"status\":\"ok\"}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"install.writable\",\"status\":\"ok\"}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"fine\"}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"ok\",\"error\":-1}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"ok\",\"error\":4294967296}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"ok\",\"finding\":7}],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"ok\"}],\"transcript\":[1]}",
      "{\"findings\":[\"simulate.line\"],\"transcript\":[]}",
      "{\"findings\":[{\"check\":\"simulate.line\",\"status\":\"ok\",\"commands\":{}}],\"transcript\":[]}",
      R"({"findings":[{"check":"simulate.line","status":"ok","commands":[{"line":"x"}]}],"transcript":[]})",
  };
  for (const char* answer : refused) {
    SCOPED_TRACE(answer);
    Findings none;
    std::vector<std::wstring> lines;
    problem.clear();
    EXPECT_FALSE(doctor::DecodeWorkerAnswer(answer, none, lines, problem));
    EXPECT_FALSE(problem.empty());
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
}  // namespace lumora::test
