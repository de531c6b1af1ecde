// Benchmark of lumorawer.dll against the bare work it wraps. Prints
// figures, asserts nothing:
//
//   bench_wer.exe [--counts=20,200] [--claims=N] [--dumps=N]
//
// At each process count (puppets are started until about that many
// processes run):
//   - the ownership callback for a suite process (tavi.exe) and for a
//     process outside the suite, against one bare tool-help snapshot walk;
//   - the debugger-launch callback (a whole pass with a real dump by the
//     system's dbghelp), against a bare LoadLibraryW(dbghelp by full path) +
//     MiniDumpWriteDump (same type, same crashed process) + FreeLibrary.
// Medians of N samples each, interleaved, and their ratios; then where the
// time of a pass goes (the module's tool-help, dbghelp and MiniDumpWriteDump
// calls timed through its import table), and how each cost grows from the
// first count to the last.
#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/wer.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "host_play/wer_host_play.h"
#include "host_play/command_line.h"
#include "host_play/debugged_crash.h"
#include "host_play/dump_files.h"

namespace {

using lumora::ScopedFileHandle;
using lumora::test::BinPath;

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t middle = samples.size() / 2;
  return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// Time the module spends in the calls it makes, summed over one pass.
struct PassAccount {
  double toolhelp = 0, dump = 0, library = 0;
  int snapshots = 0;
};
template <typename Call>
auto Timed(double& account, Call call) {
  const double start = Now();
  auto result = call();
  account += Now() - start;
  return result;
}

// MiniDumpWriteDump is resolved at run time, so the module is handed this
// one in its place: a plain function, which finds the account it adds to
// and the real function here.
struct TimedDump {
  static PassAccount*& Account() {
    static PassAccount* account = nullptr;
    return account;
  }
  static lumora::test::MiniDumpWriteDumpFunction*& Real() {
    static lumora::test::MiniDumpWriteDumpFunction* real = nullptr;
    return real;
  }
  static BOOL WINAPI Call(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                          PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                          PMINIDUMP_CALLBACK_INFORMATION callback) {
    return Timed(Account()->dump,
                 [&] { return Real()(process, process_id, file, type, exception, streams, callback); });
  }
};

size_t CountProcesses() {
  const ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  size_t count = 0;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    ++count;
  return count;
}

// The bare walk the ownership decision makes: every entry, until the id.
DWORD BareSnapshotWalk(DWORD wanted) {
  const ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == wanted) return entry.th32ParentProcessID;
  }
  return 0;
}

struct Figures {
  size_t processes = 0;
  double walk = 0, claim_suite = 0, claim_other = 0, launch = 0, bare_dump = 0;
};

struct Options {
  std::vector<size_t> counts = {20, 200};
  int claims = 41;
  int dumps = 9;
};

std::vector<size_t> ParseCounts(const std::wstring& text) {
  std::vector<size_t> counts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L',', start);
    if (end == std::wstring::npos) end = text.size();
    counts.push_back(std::wcstoul(text.substr(start, end - start).c_str(), nullptr, 10));
    start = end + 1;
  }
  return counts;
}

Options ReadOptions() {
  Options options;
  const std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  std::wstring value;
  if (lumora::host_play::FindOption(words, L"--counts=", value)) options.counts = ParseCounts(value);
  if (lumora::host_play::FindOption(words, L"--claims=", value)) options.claims = std::max(1, _wtoi(value.c_str()));
  if (lumora::host_play::FindOption(words, L"--dumps=", value)) options.dumps = std::max(1, _wtoi(value.c_str()));
  return options;
}

// Every pass writes the same type as the bare dump: no full memory, no
// referenced memory.
constexpr DWORD kBaseType = 0x1920;

bool PinDumpPolicy(const lumora::test::RegistrySandbox& registry) {
  const std::wstring common = lumora::kSuiteKey;
  return registry.ok() && lumora::test::SetString(registry.user(), common, L"fulldump", L"0") == ERROR_SUCCESS &&
         lumora::test::SetString(registry.user(), common, L"refproportion", L"0") == ERROR_SUCCESS;
}

// What the benchmark holds for all counts: the module, the two puppet
// images and where the bare dump goes.
struct Bench {
  Options options;
  lumora::test::ScratchDir dir{L"bench"};
  std::wstring suite;  // tavi.exe
  std::wstring other;  // other.exe
  lumora::ScopedModule module;
  lumora::host_play::WerCallbacks callbacks;
  std::wstring dbghelp = lumora::test::SystemDbgHelpPath();
  std::wstring bare_path = lumora::host_play::TempDirectory() + L"bench-bare.dmp";
};

// Samples of one process count, in microseconds.
struct Samples {
  std::vector<double> walk, claim_suite, claim_other, launch, bare;
  // The same passes again, with the module's calls timed.
  std::vector<double> toolhelp, dump_call, library, rest, hooked;
  int snapshots = 0;
};

// Puppets are started until about `target` processes run.
void GrowCrowd(const Bench& bench, size_t target, std::vector<std::unique_ptr<lumora::test::ChildProcess>>& crowd) {
  while (CountProcesses() < target) {
    auto child = std::make_unique<lumora::test::ChildProcess>();
    if (!child->Start(bench.other, L"--wait")) break;
    crowd.push_back(std::move(child));
  }
}

// The callbacks and the bare work they wrap, interleaved.
void Measure(const Bench& bench, WER_RUNTIME_EXCEPTION_INFORMATION& suite_information,
             WER_RUNTIME_EXCEPTION_INFORMATION& other_information, DWORD crashed_pid, Samples& samples) {
  wchar_t event_name[64];
  DWORD event_size = 64, signature_count = 0;
  for (int i = 0; i < bench.options.claims; ++i) {
    BOOL claimed = FALSE;
    double start = Now();
    bench.callbacks.ownership(nullptr, &suite_information, &claimed, event_name, &event_size, &signature_count);
    samples.claim_suite.push_back(Now() - start);
    start = Now();
    bench.callbacks.ownership(nullptr, &other_information, &claimed, event_name, &event_size, &signature_count);
    samples.claim_other.push_back(Now() - start);
    start = Now();
    BareSnapshotWalk(crashed_pid);
    samples.walk.push_back(Now() - start);
  }
  std::vector<wchar_t> buffer(1024);
  for (int i = 0; i < bench.options.dumps; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    BOOL custom = FALSE, autolaunch = FALSE;
    double start = Now();
    bench.callbacks.launch(nullptr, &suite_information, &custom, buffer.data(), &size, &autolaunch);
    samples.launch.push_back(Now() - start);
    start = Now();
    lumora::test::BareDump(bench.dbghelp, bench.bare_path, suite_information, static_cast<MINIDUMP_TYPE>(kBaseType));
    samples.bare.push_back(Now() - start);
  }
}

// Where a pass goes: the module's tool-help, dbghelp and MiniDumpWriteDump
// calls timed through its import table.
void TimeWherePassGoes(const Bench& bench, WER_RUNTIME_EXCEPTION_INFORMATION& suite_information, Samples& samples) {
  using lumora::test::ScopedImportHook;
  const HMODULE module = bench.module.get();
  PassAccount account;
  TimedDump::Account() = &account;
  ScopedImportHook<&::CreateToolhelp32Snapshot> snapshot_hook(module, [&](DWORD flags, DWORD process_id) {
    ++account.snapshots;
    return Timed(account.toolhelp, [&] { return snapshot_hook.original()(flags, process_id); });
  });
  ScopedImportHook<&::Process32FirstW> first_hook(module, [&](HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return Timed(account.toolhelp, [&] { return first_hook.original()(snapshot, entry); });
  });
  ScopedImportHook<&::Process32NextW> next_hook(module, [&](HANDLE snapshot, LPPROCESSENTRY32W entry) {
    return Timed(account.toolhelp, [&] { return next_hook.original()(snapshot, entry); });
  });
  ScopedImportHook<&::LoadLibraryW> load_hook(
      module, [&](LPCWSTR path) { return Timed(account.library, [&] { return load_hook.original()(path); }); });
  ScopedImportHook<&::LoadLibraryExW> load_ex_hook(module, [&](LPCWSTR path, HANDLE file, DWORD flags) {
    return Timed(account.library, [&] { return load_ex_hook.original()(path, file, flags); });
  });
  ScopedImportHook<&::FreeLibrary> free_hook(
      module, [&](HMODULE freed) { return Timed(account.library, [&] { return free_hook.original()(freed); }); });
  ScopedImportHook<&::GetProcAddress> resolve_hook(module, [&](HMODULE from, LPCSTR name) {
    FARPROC found = resolve_hook.original()(from, name);
    // Names only: an ordinal is a small number in the pointer.
    if (found != nullptr && reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "MiniDumpWriteDump") == 0) {
      TimedDump::Real() = reinterpret_cast<lumora::test::MiniDumpWriteDumpFunction*>(reinterpret_cast<void*>(found));
      return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&TimedDump::Call));
    }
    return found;
  });
  const bool hooked_all = snapshot_hook.installed() && first_hook.installed() && next_hook.installed() &&
                          load_hook.installed() && load_ex_hook.installed() && free_hook.installed() &&
                          resolve_hook.installed();
  std::vector<wchar_t> buffer(1024);
  for (int i = 0; hooked_all && i < bench.options.dumps; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    BOOL custom = FALSE, autolaunch = FALSE;
    account = PassAccount{};
    const double start = Now();
    bench.callbacks.launch(nullptr, &suite_information, &custom, buffer.data(), &size, &autolaunch);
    const double total = Now() - start;
    samples.hooked.push_back(total);
    samples.toolhelp.push_back(account.toolhelp);
    samples.dump_call.push_back(account.dump);
    samples.library.push_back(account.library);
    samples.rest.push_back(total - account.toolhelp - account.dump - account.library);
    samples.snapshots = account.snapshots;
  }
  TimedDump::Account() = nullptr;
}

// One process count: a crashed suite process and a bystander outside the
// suite, measured, then timed call by call. False when they cannot start.
bool RunCount(const Bench& bench, Figures& figures, Samples& samples) {
  figures.processes = CountProcesses();
  lumora::host_play::DebuggedCrash crash;
  lumora::test::ChildProcess bystander;
  if (!crash.Start(bench.suite, L"/gelm --crash") || !bystander.Start(bench.other, L"--wait")) return false;
  WER_RUNTIME_EXCEPTION_INFORMATION suite_information = crash.WerInformation();
  WER_RUNTIME_EXCEPTION_INFORMATION other_information = {};
  other_information.dwSize = sizeof(other_information);
  other_information.hProcess = bystander.process();
  Measure(bench, suite_information, other_information, crash.pid(), samples);
  TimeWherePassGoes(bench, suite_information, samples);
  ::DeleteFileW(bench.bare_path.c_str());
  figures.walk = Median(samples.walk);
  figures.claim_suite = Median(samples.claim_suite);
  figures.claim_other = Median(samples.claim_other);
  figures.launch = Median(samples.launch);
  figures.bare_dump = Median(samples.bare);
  return true;
}

void PrintCount(const Figures& figures, const Samples& samples) {
  std::printf("%zu processes:\n", figures.processes);
  std::printf("  bare snapshot walk          median %10.1f us\n", figures.walk);
  std::printf("  claim, suite process        median %10.1f us  ratio %.2f (target <= 1.20)\n", figures.claim_suite,
              figures.claim_suite / figures.walk);
  std::printf("  claim, non-suite process    median %10.1f us  ratio %.2f (target <= 1.20)\n", figures.claim_other,
              figures.claim_other / figures.walk);
  std::printf("  bare LoadLibrary+dump+Free  median %10.1f us\n", figures.bare_dump);
  std::printf("  debugger-launch pass        median %10.1f us  ratio %.3f (target <= 1.05)\n", figures.launch,
              figures.launch / figures.bare_dump);
  if (samples.hooked.empty()) return;
  std::printf("  where a pass goes (medians of %zu timed passes, %.1f us each):\n", samples.hooked.size(),
              Median(samples.hooked));
  std::printf("    tool-help snapshots and walks  %10.1f us  (%d snapshots a pass)\n", Median(samples.toolhelp),
              samples.snapshots);
  std::printf("    MiniDumpWriteDump              %10.1f us\n", Median(samples.dump_call));
  std::printf("    dbghelp LoadLibraryW+FreeLibrary %8.1f us\n", Median(samples.library));
  std::printf("    everything else                %10.1f us\n", Median(samples.rest));
}

void PrintGrowth(const std::vector<Figures>& all) {
  if (all.size() < 2) return;
  const Figures& a = all.front();
  const Figures& b = all.back();
  std::printf("growth from %zu to %zu processes (cost at %zu / cost at %zu):\n", a.processes, b.processes, b.processes,
              a.processes);
  std::printf("  bare snapshot walk %.2f, claim suite %.2f, claim non-suite %.2f, bare dump %.2f, pass %.2f\n",
              b.walk / a.walk, b.claim_suite / a.claim_suite, b.claim_other / a.claim_other, b.bare_dump / a.bare_dump,
              b.launch / a.launch);
  std::printf("  ratios at %zu vs %zu: claim suite %.2f vs %.2f, claim non-suite %.2f vs %.2f, pass %.3f vs %.3f\n",
              a.processes, b.processes, a.claim_suite / a.walk, b.claim_suite / b.walk, a.claim_other / a.walk,
              b.claim_other / b.walk, a.launch / a.bare_dump, b.launch / b.bare_dump);
}

}  // namespace

int main() {
  Bench bench;
  bench.options = ReadOptions();
  lumora::test::RegistrySandbox registry;
  if (!PinDumpPolicy(registry)) {
    std::printf("could not prepare the registry\n");
    return 2;
  }
  bench.suite = lumora::test::PuppetAs(bench.dir, L"tavi.exe");
  bench.other = lumora::test::PuppetAs(bench.dir, L"other.exe");
  if (bench.suite.empty() || bench.other.empty()) {
    std::printf("could not copy the puppet\n");
    return 2;
  }
  bench.module.reset(::LoadLibraryW(BinPath(L"lumorawer.dll").c_str()));
  bench.callbacks = lumora::host_play::ResolveWerCallbacks(bench.module.get());
  if (!bench.callbacks.ok()) {
    std::printf("could not load lumorawer.dll\n");
    return 2;
  }
  std::printf("dbghelp: %ls; dump type 0x%lX; %d claim samples, %d dump samples per figure\n", bench.dbghelp.c_str(),
              static_cast<unsigned long>(kBaseType), bench.options.claims, bench.options.dumps);

  std::vector<std::unique_ptr<lumora::test::ChildProcess>> crowd;
  std::vector<Figures> all;
  for (size_t target : bench.options.counts) {
    GrowCrowd(bench, target, crowd);
    Figures figures;
    Samples samples;
    if (!RunCount(bench, figures, samples)) {
      std::printf("could not start the crashed process or the bystander\n");
      return 2;
    }
    PrintCount(figures, samples);
    all.push_back(figures);
  }
  PrintGrowth(all);
  return 0;
}
