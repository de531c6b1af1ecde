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

#include "common/wer.h"
#include "support/child_process.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace {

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
PassAccount g_account;

using SnapshotFunction = HANDLE WINAPI(DWORD, DWORD);
using WalkFunction = BOOL WINAPI(HANDLE, LPPROCESSENTRY32W);
using LoadFunction = HMODULE WINAPI(LPCWSTR);
using LoadExFunction = HMODULE WINAPI(LPCWSTR, HANDLE, DWORD);
using FreeFunction = BOOL WINAPI(HMODULE);
using ResolveFunction = FARPROC WINAPI(HMODULE, LPCSTR);
using MiniDumpWriteDumpFunction = BOOL WINAPI(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                              PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
SnapshotFunction* g_real_snapshot = nullptr;
WalkFunction* g_real_first = nullptr;
WalkFunction* g_real_next = nullptr;
LoadFunction* g_real_load = nullptr;
LoadExFunction* g_real_load_ex = nullptr;
FreeFunction* g_real_free = nullptr;
ResolveFunction* g_real_resolve = nullptr;
MiniDumpWriteDumpFunction* g_real_dump = nullptr;

double Now();

template <typename Call>
auto Timed(double& account, Call call) {
  const double start = Now();
  auto result = call();
  account += Now() - start;
  return result;
}

HANDLE WINAPI TimedSnapshot(DWORD flags, DWORD process_id) {
  ++g_account.snapshots;
  return Timed(g_account.toolhelp, [&] { return g_real_snapshot(flags, process_id); });
}
BOOL WINAPI TimedFirst(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return Timed(g_account.toolhelp, [&] { return g_real_first(snapshot, entry); });
}
BOOL WINAPI TimedNext(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return Timed(g_account.toolhelp, [&] { return g_real_next(snapshot, entry); });
}
HMODULE WINAPI TimedLoad(LPCWSTR path) {
  return Timed(g_account.library, [&] { return g_real_load(path); });
}
HMODULE WINAPI TimedLoadEx(LPCWSTR path, HANDLE file, DWORD flags) {
  return Timed(g_account.library, [&] { return g_real_load_ex(path, file, flags); });
}
BOOL WINAPI TimedFree(HMODULE module) {
  return Timed(g_account.library, [&] { return g_real_free(module); });
}
BOOL WINAPI TimedDump(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                      PMINIDUMP_EXCEPTION_INFORMATION exception, PMINIDUMP_USER_STREAM_INFORMATION streams,
                      PMINIDUMP_CALLBACK_INFORMATION callback) {
  return Timed(g_account.dump,
               [&] { return g_real_dump(process, process_id, file, type, exception, streams, callback); });
}
FARPROC WINAPI TimedResolve(HMODULE module, LPCSTR name) {
  FARPROC found = g_real_resolve(module, name);
  // Names only: an ordinal is a small number in the pointer.
  if (found != nullptr && reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "MiniDumpWriteDump") == 0) {
    g_real_dump = reinterpret_cast<MiniDumpWriteDumpFunction*>(reinterpret_cast<void*>(found));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&TimedDump));
  }
  return found;
}

size_t CountProcesses() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  size_t count = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) ++count;
  ::CloseHandle(snapshot);
  return count;
}

// The bare walk the ownership decision makes: every entry, until the id.
DWORD BareSnapshotWalk(DWORD wanted) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  DWORD parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == wanted) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

std::wstring SystemDbgHelp() {
  wchar_t directory[MAX_PATH] = {};
  UINT length = ::GetSystemWow64DirectoryW(directory, MAX_PATH);
  if (length == 0) length = ::GetSystemDirectoryW(directory, MAX_PATH);
  return std::wstring(directory, length) + L"\\dbghelp.dll";
}

std::wstring TempDirectory() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  return std::wstring(temp, length);
}

using MiniDumpWriteDumpFunction = BOOL WINAPI(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                              PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What the module's pass does at its core, and nothing else.
bool BareDump(const std::wstring& dbghelp, const std::wstring& path, WER_RUNTIME_EXCEPTION_INFORMATION& information,
              DWORD type) {
  HMODULE module = ::LoadLibraryW(dbghelp.c_str());
  if (module == nullptr) return false;
  auto* write = reinterpret_cast<MiniDumpWriteDumpFunction*>(
      reinterpret_cast<void*>(::GetProcAddress(module, "MiniDumpWriteDump")));
  BOOL written = FALSE;
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (write != nullptr && file != INVALID_HANDLE_VALUE) {
    EXCEPTION_POINTERS pointers = {&information.exceptionRecord, &information.context};
    MINIDUMP_EXCEPTION_INFORMATION exception = {::GetThreadId(information.hThread), &pointers, FALSE};
    written = write(information.hProcess, ::GetProcessId(information.hProcess), file,
                    static_cast<MINIDUMP_TYPE>(type), &exception, nullptr, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  ::FreeLibrary(module);
  return written != FALSE;
}

struct Figures {
  size_t processes = 0;
  double walk = 0, claim_suite = 0, claim_other = 0, launch = 0, bare_dump = 0;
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

// The value after `key` on the command line, or empty.
std::wstring Option(const wchar_t* key) {
  const wchar_t* at = std::wcsstr(::GetCommandLineW(), key);
  if (at == nullptr) return std::wstring();
  at += std::wcslen(key);
  const wchar_t* end = at;
  while (*end != L'\0' && *end != L' ') ++end;
  return std::wstring(at, end);
}

}  // namespace

int main() {
  std::vector<size_t> counts = {20, 200};
  int claims = 41, dumps = 9;
  if (!Option(L"--counts=").empty()) counts = ParseCounts(Option(L"--counts="));
  if (!Option(L"--claims=").empty()) claims = std::max(1, _wtoi(Option(L"--claims=").c_str()));
  if (!Option(L"--dumps=").empty()) dumps = std::max(1, _wtoi(Option(L"--dumps=").c_str()));

  // Dump policy pinned so that every pass writes the same type as the bare
  // dump: no full memory, no referenced memory.
  lumora::test::RegistrySandbox registry;
  const std::wstring common = L"Software\\Corvanta\\Lumora\\6.0\\Common";
  if (!registry.ok() || lumora::test::SetString(registry.user(), common, L"fulldump", L"0") != ERROR_SUCCESS ||
      lumora::test::SetString(registry.user(), common, L"refproportion", L"0") != ERROR_SUCCESS) {
    std::printf("could not prepare the registry\n");
    return 2;
  }
  constexpr DWORD kBaseType = 0x1920;

  lumora::test::ScratchDir dir(L"bench");
  const std::wstring suite = dir.Join(L"tavi.exe");
  const std::wstring other = dir.Join(L"other.exe");
  if (!lumora::test::CopyFileTo(BinPath(L"puppet.exe"), suite) ||
      !lumora::test::CopyFileTo(BinPath(L"puppet.exe"), other)) {
    std::printf("could not copy the puppet\n");
    return 2;
  }
  HMODULE module = ::LoadLibraryW(BinPath(L"lumorawer.dll").c_str());
  auto claim = reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_EVENT>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventCallback")));
  auto launch = reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventDebuggerLaunchCallback")));
  if (claim == nullptr || launch == nullptr) {
    std::printf("could not load lumorawer.dll\n");
    return 2;
  }
  const std::wstring dbghelp = SystemDbgHelp();
  const std::wstring bare_path = TempDirectory() + L"bench-bare.dmp";
  std::printf("dbghelp: %ls; dump type 0x%lX; %d claim samples, %d dump samples per figure\n", dbghelp.c_str(),
              static_cast<unsigned long>(kBaseType), claims, dumps);

  std::vector<std::unique_ptr<lumora::test::ChildProcess>> crowd;
  std::vector<Figures> all;
  for (size_t target : counts) {
    while (CountProcesses() < target) {
      auto child = std::make_unique<lumora::test::ChildProcess>();
      if (!child->Start(other, L"--wait")) break;
      crowd.push_back(std::move(child));
    }
    Figures figures;
    figures.processes = CountProcesses();

    lumora::test::CrashedProcess crash;
    lumora::test::ChildProcess bystander;
    if (!crash.Start(suite, L"/gelm --crash") || !bystander.Start(other, L"--wait")) {
      std::printf("could not start the crashed process or the bystander\n");
      return 2;
    }
    WER_RUNTIME_EXCEPTION_INFORMATION suite_information = crash.WerInformation();
    WER_RUNTIME_EXCEPTION_INFORMATION other_information = {};
    other_information.dwSize = sizeof(other_information);
    other_information.hProcess = bystander.process();

    std::vector<double> walk, claim_suite, claim_other, launch_times, bare;
    wchar_t event_name[64];
    DWORD event_size = 64, signature_count = 0;
    for (int i = 0; i < claims; ++i) {
      BOOL claimed = FALSE;
      double start = Now();
      claim(nullptr, &suite_information, &claimed, event_name, &event_size, &signature_count);
      claim_suite.push_back(Now() - start);
      start = Now();
      claim(nullptr, &other_information, &claimed, event_name, &event_size, &signature_count);
      claim_other.push_back(Now() - start);
      start = Now();
      BareSnapshotWalk(crash.pid());
      walk.push_back(Now() - start);
    }
    std::vector<wchar_t> buffer(1024);
    for (int i = 0; i < dumps; ++i) {
      DWORD size = static_cast<DWORD>(buffer.size());
      BOOL custom = FALSE, autolaunch = FALSE;
      double start = Now();
      launch(nullptr, &suite_information, &custom, buffer.data(), &size, &autolaunch);
      launch_times.push_back(Now() - start);
      start = Now();
      BareDump(dbghelp, bare_path, suite_information, kBaseType);
      bare.push_back(Now() - start);
    }
    // The same passes again, with the module's calls timed.
    std::vector<double> toolhelp, dump_call, library, rest, hooked;
    int snapshots = 0;
    {
      using lumora::test::ScopedImportHook;
      ScopedImportHook snapshot_hook(module, "kernel32.dll", "CreateToolhelp32Snapshot", &TimedSnapshot);
      ScopedImportHook first_hook(module, "kernel32.dll", "Process32FirstW", &TimedFirst);
      ScopedImportHook next_hook(module, "kernel32.dll", "Process32NextW", &TimedNext);
      ScopedImportHook load_hook(module, "kernel32.dll", "LoadLibraryW", &TimedLoad);
      ScopedImportHook load_ex_hook(module, "kernel32.dll", "LoadLibraryExW", &TimedLoadEx);
      ScopedImportHook free_hook(module, "kernel32.dll", "FreeLibrary", &TimedFree);
      ScopedImportHook resolve_hook(module, "kernel32.dll", "GetProcAddress", &TimedResolve);
      g_real_snapshot = snapshot_hook.original<SnapshotFunction>();
      g_real_first = first_hook.original<WalkFunction>();
      g_real_next = next_hook.original<WalkFunction>();
      g_real_load = load_hook.original<LoadFunction>();
      g_real_load_ex = load_ex_hook.original<LoadExFunction>();
      g_real_free = free_hook.original<FreeFunction>();
      g_real_resolve = resolve_hook.original<ResolveFunction>();
      const bool hooked_all = snapshot_hook.installed() && first_hook.installed() && next_hook.installed() &&
                              load_hook.installed() && load_ex_hook.installed() && free_hook.installed() && resolve_hook.installed();
      for (int i = 0; hooked_all && i < dumps; ++i) {
        DWORD size = static_cast<DWORD>(buffer.size());
        BOOL custom = FALSE, autolaunch = FALSE;
        g_account = PassAccount{};
        const double start = Now();
        launch(nullptr, &suite_information, &custom, buffer.data(), &size, &autolaunch);
        const double total = Now() - start;
        hooked.push_back(total);
        toolhelp.push_back(g_account.toolhelp);
        dump_call.push_back(g_account.dump);
        library.push_back(g_account.library);
        rest.push_back(total - g_account.toolhelp - g_account.dump - g_account.library);
        snapshots = g_account.snapshots;
      }
    }
    ::DeleteFileW(bare_path.c_str());
    figures.walk = Median(walk);
    figures.claim_suite = Median(claim_suite);
    figures.claim_other = Median(claim_other);
    figures.launch = Median(launch_times);
    figures.bare_dump = Median(bare);
    std::printf("%zu processes:\n", figures.processes);
    std::printf("  bare snapshot walk          median %10.1f us\n", figures.walk);
    std::printf("  claim, suite process        median %10.1f us  ratio %.2f (target <= 1.20)\n",
                figures.claim_suite, figures.claim_suite / figures.walk);
    std::printf("  claim, non-suite process    median %10.1f us  ratio %.2f (target <= 1.20)\n",
                figures.claim_other, figures.claim_other / figures.walk);
    std::printf("  bare LoadLibrary+dump+Free  median %10.1f us\n", figures.bare_dump);
    std::printf("  debugger-launch pass        median %10.1f us  ratio %.3f (target <= 1.05)\n", figures.launch,
                figures.launch / figures.bare_dump);
    if (!hooked.empty()) {
      std::printf("  where a pass goes (medians of %zu timed passes, %.1f us each):\n", hooked.size(), Median(hooked));
      std::printf("    tool-help snapshots and walks  %10.1f us  (%d snapshots a pass)\n", Median(toolhelp),
                  snapshots);
      std::printf("    MiniDumpWriteDump              %10.1f us\n", Median(dump_call));
      std::printf("    dbghelp LoadLibraryW+FreeLibrary %8.1f us\n", Median(library));
      std::printf("    everything else                %10.1f us\n", Median(rest));
    }
    all.push_back(figures);
  }
  if (all.size() >= 2) {
    const Figures& a = all.front();
    const Figures& b = all.back();
    std::printf("growth from %zu to %zu processes (cost at %zu / cost at %zu):\n", a.processes, b.processes,
                b.processes, a.processes);
    std::printf("  bare snapshot walk %.2f, claim suite %.2f, claim non-suite %.2f, bare dump %.2f, pass %.2f\n",
                b.walk / a.walk, b.claim_suite / a.claim_suite, b.claim_other / a.claim_other,
                b.bare_dump / a.bare_dump, b.launch / a.launch);
    std::printf("  ratios at %zu vs %zu: claim suite %.2f vs %.2f, claim non-suite %.2f vs %.2f, pass %.3f vs %.3f\n",
                a.processes, b.processes, a.claim_suite / a.walk, b.claim_suite / b.walk, a.claim_other / a.walk,
                b.claim_other / b.walk, a.launch / a.bare_dump, b.launch / b.bare_dump);
  }
  ::FreeLibrary(module);
  return 0;
}
