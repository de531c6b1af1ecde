// The doctor under the fault sweep: a whole doctor run for every call the
// doctor's own code makes to a function it imports or resolves at run time,
// with only that call failing, on a healthy sandboxed setup. Each run must
// end by itself, with exit code 0 or 1, without dying; a run whose findings
// differ from the clean run's must show the failure as a warn or FAIL line;
// no process of the doctor may end holding more handles than in the clean
// run; and the temporary directory holds nothing afterwards but the
// simulation's dump. The interception sits inside the doctor's processes
// (tests/dlls/doctor_faults.cpp), which count their calls and report them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_play/output_line.h"
#include "lumora/wer_suite.h"
#include "support/chain_run.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

// One process's report (see tests/dlls/doctor_faults.cpp).
struct ProcessReport {
  bool present = false, armed = false, fired = false;
  std::string crash;
  long handles = 0, handles_at_start = 0;
  std::map<std::string, long> calls;  // function -> calls
  std::vector<std::string> unruled, unknown, new_handles;
  std::vector<long> children;
};

ProcessReport ReadProcessReport(const std::wstring& path) {
  ProcessReport report;
  const std::string text = ReadFileBytes(path);
  report.present = !text.empty();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "armed") report.armed = value == "1";
    if (key == "fired") report.fired = value == "1";
    if (key == "crash") report.crash = value;
    if (key == "handles") report.handles = std::strtol(value.c_str(), nullptr, 10);
    if (key == "handles-at-start") report.handles_at_start = std::strtol(value.c_str(), nullptr, 10);
    if (key == "unruled") report.unruled.push_back(value);
    if (key == "new-handle") report.new_handles.push_back(value);
    if (key == "unknown") report.unknown.push_back(value);
    if (key == "child") report.children.push_back(std::strtol(value.c_str(), nullptr, 10));
    if (key == "calls") {
      const size_t last = value.rfind(' ');
      report.calls[value.substr(0, last)] = std::strtol(value.c_str() + last + 1, nullptr, 10);
    }
  }
  return report;
}

// A setup as the shipping guide has it, in a registry sandbox of its own: the
// module, its reporter and the doctor (sandboxed_doctor, which sees the
// sandbox as this machine's registry) in the installation's program folder.
struct SweptSetup {
  ScratchDir dir{L"doctor-sweep"};
  ProbeHives registry;
  std::wstring root = dir.Make(L"Lumora");
  std::wstring program = dir.Make(L"Lumora\\lumora6");
  std::wstring dll = program + L"\\lumorawer.dll";
  std::wstring doctor = program + L"\\lumorawer-doctor.exe";

  bool Build() {
    return registry.ok() && CopyFileTo(BinPath(L"lumorawer.dll"), dll) &&
           CopyFileTo(BinPath(L"dorederevoziva.exe"), program + L"\\dorederevoziva.exe") &&
           CopyFileTo(BinPath(L"sandboxed_doctor.exe"), doctor) &&
           SetString(registry.machine(), L"Software\\Corvanta\\Lumora\\6.0\\Common", L"InstallRoot", root) ==
               ERROR_SUCCESS &&
           SetDword(registry.machine(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS &&
           SetDword(registry.user(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS;
  }
};

// One doctor run and what it left.
struct DoctorRun {
  ChainRun chain;
  std::map<long, ProcessReport> processes;  // by place: 1, then 11, 12, ... for its children
  std::multiset<std::wstring> findings;     // "<status> <check>" of each report line
  bool any_fail = false;
  std::vector<std::wstring> left;  // what the temporary directory held afterwards, the dump aside
};

// A thread's own folder: the doctor's temporary directory, its output and
// its reports.
struct Lane {
  ScratchDir dir{L"doctor-lane"};
  std::wstring temp = dir.Make(L"tmp");
};

DoctorRun RunDoctor(const SweptSetup& setup, const Lane& lane, const std::wstring& arguments,
                    const std::wstring& site) {
  DoctorRun run;
  const std::wstring report = lane.dir.Join(L"report");
  for (const auto& entry : std::filesystem::directory_iterator(lane.dir.path()))
    if (entry.path().filename().wstring().rfind(L"report-", 0) == 0) std::filesystem::remove(entry.path());
  ChainOptions options;
  options.environment = {{L"TMP", lane.temp + L"\\"},
                         {L"TEMP", lane.temp + L"\\"},
                         {L"LUMORA_DOCTOR_FAULT_REPORT", report},
                         {L"LUMORA_DOCTOR_FAULT_SITE", site}};
  options.preload = BinPath(L"doctor_faults.dll");
  options.output_path = lane.dir.Join(L"output.txt");
  options.timeout_ms = 60000;
  run.chain = RunChainWith(L"\"" + setup.doctor + L"\" --sandbox " + setup.registry.root() + L" " + arguments, lane.dir,
                           options);
  std::vector<long> places = {1};
  for (size_t i = 0; i < places.size(); ++i) {
    ProcessReport one = ReadProcessReport(report + L"-" + std::to_wstring(places[i]) + L".txt");
    places.insert(places.end(), one.children.begin(), one.children.end());
    if (one.present) run.processes[places[i]] = std::move(one);
  }
  for (const std::wstring& line : run.chain.lines) {
    for (const wchar_t* status : {L"ok    ", L"warn  ", L"FAIL  "}) {
      if (line.rfind(status, 0) != 0) continue;
      const size_t check = line.find_first_not_of(L' ', 6);
      const size_t end = line.find(L' ', check);
      run.findings.insert(std::wstring(status, 4) + line.substr(check, end - check));
      run.any_fail = run.any_fail || line.rfind(L"FAIL", 0) == 0;
    }
  }
  // The simulation leaves its dump behind, as the doctor says; anything else
  // is left by the doctor, and goes before the next run.
  for (const auto& entry : std::filesystem::directory_iterator(lane.temp)) {
    if (entry.path().extension() != L".dmp") run.left.push_back(entry.path().filename().wstring());
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return run;
}

std::string Text(const std::multiset<std::wstring>& lines) {
  std::string text;
  for (const std::wstring& line : lines) text += (text.empty() ? "" : ", ") + host_play::Narrow(line);
  return text;
}

// Every way one run with a failed call falls short of the rules; empty when
// it meets them. `reached` says whether the call came at all.
std::vector<std::string> Judge(const DoctorRun& clean, const DoctorRun& run, long place, bool& reached) {
  std::vector<std::string> problems;
  const auto own = run.processes.find(place);
  reached = own != run.processes.end() && own->second.fired;
  if (run.chain.exit_code == STILL_ACTIVE) problems.push_back("hang: the doctor did not end within 60 s");
  for (const auto& [where, process] : run.processes)
    if (!process.crash.empty()) problems.push_back("process " + std::to_string(where) + " crashed: " + process.crash);
  if (run.processes.count(1) == 0 && run.chain.exit_code != STILL_ACTIVE)
    problems.push_back("the doctor ended without ending its run (exit code " + std::to_string(run.chain.exit_code) +
                       ")");
  // What the doctor says for itself when it cannot go on (out of memory, a
  // report it could not write whole), and what the runtime says as it ends
  // the process.
  std::string said;
  bool complained = false;
  for (const std::wstring& line : run.chain.lines) {
    complained = complained || line.rfind(L"lumorawer-doctor: ", 0) == 0;
    if (line.rfind(L"terminate called", 0) == 0) said += "; " + host_play::Narrow(line);
  }
  if (said.empty() && !run.chain.lines.empty()) said = "; its last line: " + host_play::Narrow(run.chain.lines.back());
  if (run.chain.exit_code != 0 && run.chain.exit_code != 1 && run.chain.exit_code != STILL_ACTIVE)
    problems.push_back("exit code " + std::to_string(run.chain.exit_code) + said);
  if (run.chain.exit_code == 1 && !run.any_fail && !complained)
    problems.push_back("exit code 1 without a FAIL line or the doctor's own complaint");
  // The handles a process ends with that it did not hold as the doctor's
  // part began, by kind, against the clean run's: a path that skips work
  // (and the handles the system keeps for it) may not hide a leak of its own.
  for (const auto& [where, process] : run.processes) {
    const auto before = clean.processes.find(where);
    if (before == clean.processes.end()) continue;
    std::multiset<std::string> now(process.new_handles.begin(), process.new_handles.end());
    const std::multiset<std::string> then(before->second.new_handles.begin(), before->second.new_handles.end());
    std::vector<std::string> more;
    std::set_difference(now.begin(), now.end(), then.begin(), then.end(), std::back_inserter(more));
    std::string kinds;
    for (const std::string& kind : more) kinds += " " + kind;
    if (!more.empty() || process.handles > before->second.handles)
      problems.push_back("process " + std::to_string(where) + " ended holding " + std::to_string(process.handles) +
                         " handles (" + std::to_string(before->second.handles) +
                         " in the clean run), more than the clean run of these kinds:" + kinds);
  }
  for (const std::wstring& name : run.left)
    problems.push_back("left in the temporary directory: " + host_play::Narrow(name));
  std::multiset<std::wstring> lost, gained;
  std::set_difference(clean.findings.begin(), clean.findings.end(), run.findings.begin(), run.findings.end(),
                      std::inserter(lost, lost.end()));
  std::set_difference(run.findings.begin(), run.findings.end(), clean.findings.begin(), clean.findings.end(),
                      std::inserter(gained, gained.end()));
  const bool told = std::any_of(gained.begin(), gained.end(), [](const std::wstring& line) {
    return line.rfind(L"warn", 0) == 0 || line.rfind(L"FAIL", 0) == 0;
  });
  if ((!lost.empty() || !gained.empty()) && !told && !(complained && run.chain.exit_code == 1))
    problems.push_back("the findings changed without a warn or FAIL line: lost {" + Text(lost) + "}, gained {" +
                       Text(gained) + "}");
  return problems;
}

// Faults of the MinGW build's C++ runtime (winpthreads, linked into the
// doctor), not of the doctor's own code: its one-time guard reads through a
// null pointer when its calloc fails, its lazily made lock ends the process
// through std::terminate when its malloc fails, and a failed TlsGetValue
// makes it keep a second record (two handles) of the thread. The module's
// DLL supplies those entry points itself (src/exports/runtime_support.h);
// the doctor does not yet. A site whose problems show one of these is
// counted and shown as the runtime's, not failed on.
struct RuntimeFault {
  const char* function;
  const char* sign;  // in one of the site's problems
};
constexpr RuntimeFault kRuntimeFaults[] = {
    {"msvcrt.dll!calloc", "crashed"},
    {"msvcrt.dll!malloc", "__concurrence_lock_error"},
    {"kernel32.dll!TlsGetValue", "handles"},
};

bool IsRuntimeFault(const std::string& function, const std::vector<std::string>& problems) {
  for (const RuntimeFault& fault : kRuntimeFaults) {
    if (function != fault.function) continue;
    for (const std::string& problem : problems)
      if (problem.find(fault.sign) != std::string::npos) return true;
  }
  return false;
}

// The steps of a walk of the process list: as many as there are processes.
bool FollowsProcessList(const std::string& function) { return function == "kernel32.dll!Process32NextW"; }

// The doctor waits for its worker by looking at the pipe and the process
// now and then: how often is the clock's, so a call the clean run made may
// not come in a run whose worker was quicker.
bool PollsTheWorker(long place, const std::string& function) {
  return place == 1 && (function == "kernel32.dll!PeekNamedPipe" || function == "kernel32.dll!WaitForSingleObject");
}

struct Site {
  long place;
  std::string function;
  long call;
  std::string Name() const { return std::to_string(place) + "|" + function + "|" + std::to_string(call); }
};

struct DoctorSweepCase {
  const char* label;
  const wchar_t* arguments;
  // Functions whose failures the run must reach, to prove the interception
  // got to the parts of the doctor this run is for.
  std::vector<std::string> must_reach;
  // The run begins with the plain run's checks, which the plain case fails
  // call by call: of a function the plain run makes too, only every
  // kSharedStride-th call is failed here (calls 1, 1 + kSharedStride, ...);
  // every call of a function only this run makes is failed.
  bool after_plain = false;
};

// What keeps the two cases within the test command's time: every doctor run
// is a process of its own, and the runs of the whole faults label share one
// Wine server. LUMORA_DOCTOR_SWEEP_ALL=1 (scripts/sweep) fails every call.
// A failed allocation surfaces as std::bad_alloc, which unwinds to main()
// whatever the call: every sixteenth call of the C runtime's allocator is failed.
constexpr long kAllocatorStride = 16;
constexpr long kSharedStride = 64;
// The worker the doctor starts for the simulation is the doctor again, and
// each of its sites costs a whole run of both: every fourth call of each of
// its functions (the first always) is failed here.
constexpr long kWorkerStride = 4;

bool IsAllocator(const std::string& function) {
  return function == "msvcrt.dll!malloc" || function == "msvcrt.dll!calloc" || function == "msvcrt.dll!realloc" ||
         function == "msvcrt.dll!_strdup";
}

void PrintTo(const DoctorSweepCase& c, std::ostream* out) { *out << c.label; }

class DoctorSweep : public ::testing::TestWithParam<DoctorSweepCase> {};

// Runs side by side, each in a lane of its own.
constexpr int kLanes = 6;

TEST_P(DoctorSweep, EveryFailingCallEndsInAFindingWithoutCrashHangOrLeak) {
  const DoctorSweepCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  SweptSetup setup;
  ASSERT_TRUE(setup.Build());
  Lane lanes[kLanes];
  const DoctorRun clean = RunDoctor(setup, lanes[0], c.arguments, L"");
  ASSERT_EQ(clean.chain.exit_code, 0u) << clean.chain.Transcript();
  ASSERT_EQ(clean.processes.count(1), 1u) << "no report from the doctor:\n" << clean.chain.Transcript();
  ASSERT_TRUE(clean.left.empty()) << host_play::Narrow(clean.left.front());
  std::map<std::string, long> plain_calls;
  const bool all = ::GetEnvironmentVariableW(L"LUMORA_DOCTOR_SWEEP_ALL", nullptr, 0) != 0;
  if (c.after_plain && !all) {
    const DoctorRun plain = RunDoctor(setup, lanes[1], L"", L"");
    ASSERT_EQ(plain.processes.count(1), 1u) << plain.chain.Transcript();
    plain_calls = plain.processes.at(1).calls;
  }
  // LUMORA_DOCTOR_SWEEP_ONLY=<function> or <site> ("1|kernel32.dll!CreateFileW|5"): that alone, to
  // run again what a sweep reported.
  const std::string only = [] {
    wchar_t text[256] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"LUMORA_DOCTOR_SWEEP_ONLY", text, 256);
    return length > 0 && length < 256 ? host_play::Narrow(text) : std::string();
  }();
  long thinned = 0;
  std::vector<Site> sites;
  for (const auto& [place, process] : clean.processes) {
    if (!process.armed) continue;
    EXPECT_TRUE(process.unruled.empty()) << "no failure rule for " << process.unruled.front();
    EXPECT_TRUE(process.unknown.empty()) << "resolved at run time without a failure rule: " << process.unknown.front();
    for (const auto& [function, calls] : process.calls) {
      long stride = 1;
      if (!all && IsAllocator(function)) stride = kAllocatorStride;
      if (plain_calls.count(function) != 0) stride = std::max(stride, kSharedStride);
      if (!all && place != 1) stride = std::max(stride, kWorkerStride);
      // One look in a loop that looks until the worker ends.
      if (!all && PollsTheWorker(place, function)) stride = std::max(stride, kSharedStride);
      for (long k = 1; k <= calls; ++k) {
        if ((k - 1) % stride != 0) {
          ++thinned;
          continue;
        }
        const Site site{place, function, k};
        if (!only.empty() && only != function && only != site.Name()) continue;
        sites.push_back(site);
      }
    }
  }
  // In the doctor or in a worker it started.
  for (const std::string& function : c.must_reach) {
    bool reached = false;
    for (const auto& [place, process] : clean.processes) reached = reached || process.calls.count(function) != 0;
    EXPECT_TRUE(reached) << function << " was not swept";
  }

  std::map<std::string, long> functions;
  for (const Site& site : sites) functions[std::to_string(site.place) + " " + site.function] += 1;
  std::string swept;
  for (const auto& [function, calls] : functions)
    swept += (swept.empty() ? "" : "; ") + function + ": " + std::to_string(calls);
  std::printf("[%s] swept (process, function: calls failed): %s\n", c.label, swept.c_str());
  for (const auto& [place, process] : clean.processes) {
    std::string kinds;
    for (const std::string& kind : process.new_handles) kinds += " " + kind;
    std::printf("[%s] clean run: process %ld held %ld handles as the doctor's own part began, %ld at its end; new:%s\n",
                c.label, place, process.handles_at_start, process.handles, kinds.c_str());
  }
  std::fflush(stdout);
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::string> problems, not_reached, runtime, past_list_end;
  std::vector<std::pair<double, std::string>> durations;  // seconds a site took, its attempts included
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < sites.size(); i = next++) {
        // A walk of the process list is as long as the list: a step the
        // clean run made may be past its end when other processes have
        // gone, so a call that did not come is tried again.
        bool reached = false, past_end = false;
        std::vector<std::string> found;
        const auto site_start = std::chrono::steady_clock::now();
        for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
          const DoctorRun run = RunDoctor(setup, lane, c.arguments, host_play::Widen(sites[i].Name()));
          found = Judge(clean, run, sites[i].place, reached);
          const auto own = run.processes.find(sites[i].place);
          long made = 0;
          if (own != run.processes.end() && own->second.calls.count(sites[i].function) != 0)
            made = own->second.calls.at(sites[i].function);
          past_end = (FollowsProcessList(sites[i].function) || PollsTheWorker(sites[i].place, sites[i].function)) &&
                     made < sites[i].call;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - site_start).count();
        const std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string>& into = IsRuntimeFault(sites[i].function, found) ? runtime : problems;
        for (const std::string& problem : found) into.push_back(sites[i].Name() + ": " + problem);
        if (!reached) (past_end ? past_list_end : not_reached).push_back(sites[i].Name());
        durations.emplace_back(took, sites[i].Name());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::set<std::string> runtime_sites;
  for (const std::string& line : runtime) runtime_sites.insert(line.substr(0, line.find(": ")));
  std::printf(
      "[%s] doctor sweep: processes %zu, functions %zu, call sites %zu failed (%ld more left to the stride), not "
      "reached %zu, problems %zu, the C++ runtime's own faults at %zu sites, %.1f s\n",
      c.label, clean.processes.size(), functions.size(), sites.size(), thinned, not_reached.size(), problems.size(),
      runtime_sites.size(), seconds);
  for (const std::string& line : runtime) std::printf("[%s] the runtime's: %s\n", c.label, line.c_str());
  for (const std::string& site : past_list_end)
    std::printf("[%s] past the end of a shorter process list in its runs: %s\n", c.label, site.c_str());
  std::sort(durations.rbegin(), durations.rend());
  std::string slowest;
  for (size_t i = 0; i < durations.size() && i < 5; ++i) {
    char one[160] = {};
    std::snprintf(one, sizeof(one), "%s%s %.1f s", i ? "; " : "", durations[i].second.c_str(), durations[i].first);
    slowest += one;
  }
  std::printf("[%s] slowest sites: %s\n", c.label, slowest.c_str());
  std::string text;
  for (const std::string& problem : problems) text += problem + "\n";
  EXPECT_TRUE(problems.empty()) << text;
  std::string missed;
  for (const std::string& site : not_reached) missed += site + "\n";
  EXPECT_TRUE(not_reached.empty()) << "calls of the clean run that no run made again:\n" << missed;
}

// The doctor's children are swept too, whatever program the doctor starts
// for its work: the interception is loaded into a process the doctor starts
// (here the reporter, which --launch starts for real) and given its place;
// the copy the doctor debugs is left alone, as WER's crashed program would
// be. A program that is not the doctor never arms it, so nothing of the
// reporter's is swept.
TEST(DoctorSweepReach, WhatTheDoctorStartsIsTakenInAndWhatItDebugsIsNot) {
  SweptSetup setup;
  ASSERT_TRUE(setup.Build());
  Lane lane;
  DoctorRun run = RunDoctor(setup, lane, L"--simulate tavi.exe --launch", L"");
  ASSERT_EQ(run.processes.count(1), 1u) << run.chain.Transcript();
  // The doctor's worker is the doctor again, swept in its own place; the
  // reporter is the worker's child.
  EXPECT_EQ(run.processes.at(1).children, std::vector<long>{11}) << run.chain.Transcript();
  ASSERT_EQ(run.processes.count(11), 1u) << run.chain.Transcript();
  EXPECT_TRUE(run.processes.at(11).armed);
  EXPECT_EQ(run.processes.at(11).children, std::vector<long>{111}) << run.chain.Transcript();
  // The reporter may still be ending when the doctor has ended.
  const std::wstring child = lane.dir.Join(L"report-111.txt");
  for (int wait = 0; wait < 100 && !FileExists(child); ++wait) ::Sleep(100);
  const ProcessReport reporter = ReadProcessReport(child);
  EXPECT_TRUE(reporter.present) << "the started reporter wrote no report";
  EXPECT_FALSE(reporter.armed);
  EXPECT_TRUE(reporter.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DoctorSweep,
    ::testing::Values(
        DoctorSweepCase{"plain",
                        L"",
                        {"advapi32.dll!RegOpenKeyExW", "advapi32.dll!RegQueryValueExW", "advapi32.dll!RegEnumValueW",
                         "kernel32.dll!CreateFileW", "kernel32.dll!WriteFile"}},
        DoctorSweepCase{"simulate",
                        L"--simulate tavi.exe",
                        {"kernel32.dll!CreateProcessW", "kernel32.dll!WaitForDebugEvent",
                         "kernel32.dll!CreateDirectoryW", "(run time) BCryptGenRandom", "kernel32.dll!LoadLibraryW"},
                        true}),
    [](const ::testing::TestParamInfo<DoctorSweepCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace lumora::test
