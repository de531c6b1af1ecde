// One whole crash pass through the module's exports for every call the
// module makes to a Win32 function, with only that call failing: the host
// survives, the callbacks answer as designed, the outcome is the weaker
// path, and nothing leaks. The checks of each pass run in fault_host.exe
// (it is the host); this test starts the real chain, starts it again after
// a pass that killed the host, and reads the verdicts.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fault_chain.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

struct SweepCase {
  const char* label;
  const wchar_t* image;
  const wchar_t* actions;
  // Functions whose failures this crash must reach, to prove the sweep got
  // to the parts that only this kind of crash runs.
  std::vector<std::string> must_reach;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.label; }

struct Totals {
  long functions = 0, resolved = 0, sites = 0, injected = 0, not_reached = 0, leaks = 0, problems = 0;  // of one host
};

bool ReadTotals(const HostRun& run, Totals& totals) {
  const std::vector<std::string> lines = run.Starting("totals: ");
  if (lines.size() != 1) return false;
  return std::sscanf(lines[0].c_str(),
                     "totals: functions=%ld resolved=%ld sites=%ld injected=%ld notreached=%ld leaks=%ld problems=%ld",
                     &totals.functions, &totals.resolved, &totals.sites, &totals.injected, &totals.not_reached,
                     &totals.leaks, &totals.problems) == 7;
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

// What the hosts of one part of the sweep reported, a host that died in a
// pass and was started again after it included.
struct PartResult {
  Totals totals;
  std::vector<std::string> crashes, problems, reached, clean;
  std::set<std::string> injected;  // "<function> call <k>", each site this part ran
  std::string fatal;               // a host that died before its first pass
};

// The hosts of all parts run from one layout, so that whichever of them a
// pass finds as the running launcher leads it to the same installation;
// each part has a temporary folder of its own for its dumps.
void SweepPart(const SweepCase& c, const ScratchDir& layout, const ScratchDir& counts, int part, int parts,
               PartResult& result) {
  const ScratchDir own(L"sweep-part");
  const std::wstring temp = own.Make(L"tmp");
  std::wstring resume;
  for (int attempt = 0; attempt < 120; ++attempt) {
    std::vector<std::wstring> variables = {
        L"LUMORA_FAULT_MODE=sweep",
        L"LUMORA_FAULT_PART=" + std::to_wstring(part) + L"/" + std::to_wstring(parts),
        L"LUMORA_FAULT_COUNTS=" + counts.path(),
        L"TMP=" + temp,
        L"TEMP=" + temp,
    };
    if (!resume.empty()) variables.push_back(L"LUMORA_FAULT_RESUME=" + resume);
    const HostRun run = RunFaultHost(layout, c.image, c.actions, variables, 600000,
                                     own.Join(L"host-output-" + std::to_wstring(attempt) + L".txt"));
    for (const std::string& line : run.Starting("problem: ")) result.problems.push_back(line);
    for (const std::string& line : run.Starting("function ")) result.reached.push_back(line);
    for (const std::string& line : run.Starting("clean pass: load")) result.clean.push_back(line);
    for (const std::string& line : run.Starting("inject ")) result.injected.insert(line.substr(7));
    Totals totals;
    if (ReadTotals(run, totals)) {
      result.totals.functions = totals.functions;
      result.totals.resolved = totals.resolved;
      result.totals.sites += totals.sites;
      result.totals.injected += totals.injected;
      result.totals.not_reached += totals.not_reached;
      result.totals.problems += totals.problems;
      return;
    }
    // The host died in a pass: its last "inject" line names the site.
    const std::vector<std::string> injected = run.Starting("inject ");
    if (injected.empty()) {
      result.fatal = "the host of part " + std::to_string(part) + " died before its first pass:\n" + run.Transcript();
      return;
    }
    const std::string last = injected.back().substr(7);
    const size_t call = last.rfind(" call ");
    result.crashes.push_back(
        last + ": " + (run.lines.empty() ? std::string() : run.Transcript("terminate") + run.Transcript("crash")));
    resume = host_play::Widen(last.substr(0, call) + "|" + last.substr(call + 6));
    // Every pass the dead host finished counts; only the counts it could
    // not print are lost, and the crashed site is the one counted here.
    result.totals.sites += static_cast<long>(injected.size());
    result.totals.injected += static_cast<long>(injected.size());
  }
}

// The call sites are shared out among hosts that run side by side, each
// with a crashed puppet of its own, as in a WER host of its own.
constexpr int kParts = 4;

// About a minute a crash: a fresh load of the module, a whole pass and an
// unload for each of its call sites (about 280 a crash), in four hosts at once.
TEST_P(FaultSweep, EveryFailingCallTakesTheWeakerPathWithoutCrashOrLeak) {
  const SweepCase& c = GetParam();
  const ScratchDir layout(L"sweep");
  ASSERT_TRUE(LayOutFaultChain(layout, c.image).ok);
  // Where the hosts leave their clean-pass counts for each other.
  const ScratchDir shared_counts(L"sweep-counts");
  PartResult results[kParts];
  std::vector<std::thread> hosts;
  for (int part = 0; part < kParts; ++part)
    hosts.emplace_back(SweepPart, std::cref(c), std::cref(layout), std::cref(shared_counts), part, kParts,
                       std::ref(results[part]));
  for (std::thread& host : hosts) host.join();

  Totals all;
  std::vector<std::string> crashes, problems, reached, clean;
  for (const PartResult& result : results) {
    ASSERT_TRUE(result.fatal.empty()) << result.fatal;
    all.functions = std::max(all.functions, result.totals.functions);
    all.resolved = std::max(all.resolved, result.totals.resolved);
    all.sites += result.totals.sites;
    all.injected += result.totals.injected;
    all.not_reached += result.totals.not_reached;
    all.problems += result.totals.problems;
    crashes.insert(crashes.end(), result.crashes.begin(), result.crashes.end());
    // Every host checks the import table and its clean pass; a finding
    // there is reported once.
    for (const std::string& line : result.problems)
      if (std::find(problems.begin(), problems.end(), line) == problems.end()) problems.push_back(line);
    reached.insert(reached.end(), result.reached.begin(), result.reached.end());
    clean.insert(clean.end(), result.clean.begin(), result.clean.end());
  }
  long leaks = 0;
  for (const std::string& line : problems) leaks += line.find(": leak: ") != std::string::npos ? 1 : 0;
  std::printf(
      "[%s] sweep: functions %ld (%ld resolved at run time), call sites %ld, failures injected %ld "
      "(%ld not reached), crashes %zu, leaks %ld\n",
      c.label, all.functions, all.resolved, all.sites, all.injected, all.not_reached, crashes.size(), leaks);
  // What the clean passes called, once per function, as evidence of what
  // was swept; the walks of hosts started side by side may differ in length.
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  for (const std::string& line : reached) {
    const std::string entry = line.substr(9, line.find(" calls in a clean pass") - 9);
    const size_t colon = entry.rfind(": ");
    const std::string function = entry.substr(0, colon), count = entry.substr(colon + 2);
    auto row = std::find_if(calls.begin(), calls.end(), [&](const auto& r) { return r.first == function; });
    if (row == calls.end()) row = calls.insert(calls.end(), {function, {}});
    if (std::find(row->second.begin(), row->second.end(), count) == row->second.end()) row->second.push_back(count);
  }
  std::string swept;
  for (const auto& row : calls) {
    swept += (swept.empty() ? "" : "; ") + row.first + ": ";
    for (size_t i = 0; i < row.second.size(); ++i) swept += (i ? "/" : "") + row.second[i];
  }
  std::printf("[%s] swept (calls in a clean pass): %s\n", c.label, swept.c_str());
  if (!clean.empty()) std::printf("[%s] %s\n", c.label, clean.front().c_str());
  std::string crash_text, problem_text;
  for (const std::string& line : crashes) crash_text += line + "\n";
  for (const std::string& line : problems) problem_text += line + "\n";
  EXPECT_TRUE(crashes.empty()) << "the host died at:\n" << crash_text;
  EXPECT_TRUE(problems.empty()) << problem_text;
  EXPECT_GT(all.injected, 0);
  // Hosts side by side stand at different places in the process list and
  // see other tests' processes come and go, so a function may make more
  // calls in one host than in another (a walk step for each process). Every
  // call that any host's clean pass made must have been failed by a host.
  std::map<std::string, std::vector<long>> counts;  // per function, by part
  for (int part = 0; part < kParts; ++part) {
    for (const std::string& line : results[part].reached) {
      const std::string entry = line.substr(9, line.find(" calls in a clean pass") - 9);
      const size_t colon = entry.rfind(": ");
      std::vector<long>& by_part = counts[entry.substr(0, colon)];
      by_part.resize(kParts, 0);
      if (by_part[part] == 0) by_part[part] = std::strtol(entry.c_str() + colon + 2, nullptr, 10);
    }
  }
  for (const auto& [function, by_part] : counts) {
    const long most = *std::max_element(by_part.begin(), by_part.end());
    std::string text;
    for (long calls : by_part) text += (text.empty() ? "" : "/") + std::to_string(calls);
    for (long k = 1; k <= most; ++k) {
      bool failed = false;
      for (int part = 0; part < kParts && !failed; ++part)
        failed = results[part].injected.count(function + " call " + std::to_string(k)) != 0;
      EXPECT_TRUE(failed) << function << " (" << text << " calls in the hosts' clean passes): call " << k
                          << " was failed by no host";
    }
  }
  for (const std::string& function : c.must_reach) {
    bool found = false;
    for (const std::string& line : reached) found = found || line.rfind("function " + function + ":", 0) == 0;
    EXPECT_TRUE(found) << function << " was not swept";
  }
}

INSTANTIATE_TEST_SUITE_P(Crashes, FaultSweep,
                         ::testing::Values(
                             // The main application, with a crash-state block that says "not
                             // handled": the walk maps it, the command line is read back.
                             SweepCase{"main application",
                                       L"tavi.exe",
                                       L"/gelm --block=0",
                                       {"kernel32.dll!CreateToolhelp32Snapshot",
                                        "kernel32.dll!Process32NextW",
                                        "kernel32.dll!OpenFileMappingW",
                                        "kernel32.dll!MapViewOfFile",
                                        "kernel32.dll!LoadLibraryExW",
                                        "kernel32.dll!CreateFileW",
                                        "kernel32.dll!GetTempPathW",
                                        "kernel32.dll!ReadProcessMemory",
                                        "advapi32.dll!RegOpenKeyExW",
                                        "advapi32.dll!RegOpenCurrentUser",
                                        "shlwapi.dll!PathFileExistsW",
                                        "kernel32.dll!GetProcAddress",
                                        "(run time) MiniDumpWriteDump",
                                        "(run time) NtQueryInformationProcess",
                                        "(run time) GetFileVersionInfoSizeW",
                                        "(run time) GetFileVersionInfoW",
                                        "(run time) VerQueryValueW",
                                        "msvcrt.dll!malloc",
                                        "kernel32.dll!VirtualQuery",
                                        "kernel32.dll!GetFileInformationByHandle"}},
                             // The installer, recognised by its mutex: the installer's form of
                             // the command line, from its own executable path.
                             SweepCase{"installer",
                                       L"setup.exe",
                                       L"--mutex",
                                       {"kernel32.dll!OpenMutexW", "kernel32.dll!OpenProcess",
                                        "kernel32.dll!QueryFullProcessImageNameW", "(run time) MiniDumpWriteDump"}}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           std::string name;
                           for (const char* at = info.param.label; *at; ++at)
                             if (*at != ' ') name += *at;
                           return name;
                         });

}  // namespace
}  // namespace lumora::test
