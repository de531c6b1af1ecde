// The WER host for the fault sweep and the soak: started by a crashing
// puppet as its child (the puppet's --wer-host=), the way WER starts its
// host, it loads lumorawer.dll and runs whole crash passes through the
// module's three exports:
//
//   fault_host.exe -pid=<crashed pid> -tid=<faulting thread> -ep=<address>
//
// The tests copy it as vezodarovu.exe beside a folder named for its file
// version, whose lumora6 subfolder holds the test dbghelp.dll, so that the
// installation search reads this program's version (the run-time resolved
// version functions) and the dump goes to a dbghelp that answers at once.
//
// Environment:
//   LUMORA_FAULT_MODE=sweep|soak
//   LUMORA_FAULT_MODULE=<path of lumorawer.dll>  copied, with a reporter
//                                                file beside it, into a
//                                                scratch folder
//   LUMORA_FAULT_REPORTER=<path of a dorederevoziva.exe>
//   LUMORA_FAULT_PART=<i>/<n>  (sweep) only the i-th of n parts of the
//                              call sites, for hosts run side by side
//   LUMORA_FAULT_COUNTS=<dir>  (sweep, n > 1) where the hosts side by side
//                              leave their clean-pass counts for each other
//   LUMORA_SOAK_PASSES=N, LUMORA_SOAK_REAL_PASSES=M (soak)
//   LUMORA_SOAK_HEAP_BYTES_PER_PASS=B  (soak) heap growth allowed per pass
//                                      after pass 100, default 2
//
// Sweep: reads the copy's import table, checks every import against the
// table of failure rules (fault_interceptors.h), counts each function's
// calls in one clean pass, then runs one pass per call with only that call
// failing, on a freshly loaded instance each time. It prints one line per
// problem ("problem: ...") and closes with
//   totals: functions=F resolved=R sites=S injected=I notreached=N leaks=L problems=P
// A host that dies in a pass leaves "inject <function> call <k>" as its last
// such line; LUMORA_FAULT_RESUME=<function>|<k> starts the sweep after it.
// LUMORA_FAULT_QUICK_DBGHELP names the dbghelp.dll every load of one is sent
// to, the installation's or the system's.
// Soak: N passes in one loaded instance with the test dbghelp answering
// without writing, then M passes with real dumps; it prints its figures in
// lines starting with "soak:".
//
// Exit code: 0 when every check passed, 1 when a check failed, 2 when it
// could not play its part.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/wer.h"
#include "fault_interceptors.h"
#include "support/dumps.h"
#include "support/fresh_module.h"
#include "support/handle_count.h"
#include "support/heap_bytes.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/loaded_image.h"
#include "support/registry_sandbox.h"
#include "host_play/minidump_header.h"
#include "host_play/wer_host_play.h"
#include "host_play/command_line.h"
#include "host_play/dump_files.h"
#include "host_play/output_line.h"

namespace {

using lumora::fault::Entry;
using lumora::fault::Rule;
using lumora::fault::SweepState;

void Say(const std::wstring& text) { lumora::host_play::WriteOutputLine(text); }

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value) : std::wstring();
}

SIZE_T PagefileBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PagefileUsage;
}

// WER's record, copied out of the crashed process as WER's host does.
struct Crash {
  lumora::ScopedHandle process;
  lumora::ScopedHandle thread;
  WER_RUNTIME_EXCEPTION_INFORMATION information = {};
};

bool OpenCrash(Crash& crash) {
  // The puppet passes plain words: -pid=N -tid=N -ep=N.
  const std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  std::wstring pid_text, tid_text, pointers_text;
  if (!lumora::host_play::FindOption(words, L"-pid=", pid_text) ||
      !lumora::host_play::FindOption(words, L"-tid=", tid_text) ||
      !lumora::host_play::FindOption(words, L"-ep=", pointers_text))
    return false;
  const DWORD pid = std::wcstoul(pid_text.c_str(), nullptr, 0);
  const DWORD tid = std::wcstoul(tid_text.c_str(), nullptr, 0);
  const ULONG_PTR pointers_address = std::wcstoul(pointers_text.c_str(), nullptr, 0);
  crash.process.reset(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  crash.thread.reset(::OpenThread(THREAD_ALL_ACCESS, FALSE, tid));
  if (!crash.process || !crash.thread) return false;
  WER_RUNTIME_EXCEPTION_INFORMATION& information = crash.information;
  information.dwSize = sizeof(information);
  information.hProcess = crash.process.get();
  information.hThread = crash.thread.get();
  information.bIsFatal = TRUE;
  EXCEPTION_POINTERS pointers = {};
  SIZE_T read = 0;
  return ::ReadProcessMemory(information.hProcess, reinterpret_cast<const void*>(pointers_address), &pointers,
                             sizeof(pointers), &read) &&
         ::ReadProcessMemory(information.hProcess, pointers.ExceptionRecord, &information.exceptionRecord,
                             sizeof(information.exceptionRecord), &read) &&
         ::ReadProcessMemory(information.hProcess, pointers.ContextRecord, &information.context,
                             sizeof(information.context), &read);
}

using Exports = lumora::host_play::WerCallbacks;

bool ResolveExports(HMODULE module, Exports& exports) {
  exports = lumora::host_play::ResolveWerCallbacks(module);
  return exports.ok();
}

constexpr wchar_t kPattern = static_cast<wchar_t>(0x2592);
constexpr DWORD kCapacity = 1024;
constexpr DWORD kEventNameCapacity = 64;
constexpr DWORD kSignatureCount = 0x5A5A;

enum Phase { kClaim = 1, kSignature = 2, kLaunch = 3 };

// What one crash pass gave back through the three callbacks. Fixed-size, so
// that a pass allocates nothing of the host's own between the measurements.
struct Outcome {
  HRESULT claim_result = E_FAIL;
  BOOL claimed = 2;
  bool claim_outputs_untouched = false;
  HRESULT signature_result = E_FAIL;
  bool signature_outputs_untouched = false;
  bool launched = false;
  HRESULT launch_result = E_FAIL;
  BOOL custom = 2;
  BOOL autolaunch = 2;
  DWORD size = 0;
  wchar_t buffer[kCapacity];

  bool BufferUntouched() const {
    if (size != kCapacity) return false;
    for (wchar_t c : buffer)
      if (c != kPattern) return false;
    return true;
  }
  // The line up to its zero; "<no terminated line>" when there is none.
  std::wstring Line() const {
    if (size == 0 || size > kCapacity || buffer[size - 1] != L'\0') return L"<no terminated line>";
    for (DWORD i = size; i < kCapacity; ++i)
      if (buffer[i] != kPattern) return L"<written past its zero>";
    return std::wstring(buffer, size - 1);
  }
};

// `sweep` (null in the soak) learns which callback the pass is in.
void RunPass(const Exports& exports, const WER_RUNTIME_EXCEPTION_INFORMATION& information, Outcome& out,
             SweepState* sweep) {
  auto enter = [sweep](int phase) {
    if (sweep != nullptr) sweep->EnterPhase(phase);
  };
  // WER's record is passed as non-const in the SDK's typedefs.
  auto* record = const_cast<WER_RUNTIME_EXCEPTION_INFORMATION*>(&information);
  wchar_t event_name[kEventNameCapacity];
  for (wchar_t& c : event_name) c = kPattern;
  DWORD event_name_size = kEventNameCapacity;
  DWORD signature_count = kSignatureCount;
  out.claimed = 2;
  enter(kClaim);
  out.claim_result = exports.ownership(nullptr, record, &out.claimed, event_name, &event_name_size, &signature_count);
  out.claim_outputs_untouched = event_name_size == kEventNameCapacity && signature_count == kSignatureCount;
  for (wchar_t c : event_name) out.claim_outputs_untouched = out.claim_outputs_untouched && c == kPattern;

  wchar_t name[16], value[16];
  for (wchar_t& c : name) c = kPattern;
  for (wchar_t& c : value) c = kPattern;
  DWORD name_size = 16, value_size = 16;
  enter(kSignature);
  out.signature_result = exports.signature(nullptr, record, 0, name, &name_size, value, &value_size);
  out.signature_outputs_untouched = name_size == 16 && value_size == 16;
  for (int i = 0; i < 16; ++i)
    out.signature_outputs_untouched = out.signature_outputs_untouched && name[i] == kPattern && value[i] == kPattern;

  for (wchar_t& c : out.buffer) c = kPattern;
  out.size = kCapacity;
  out.custom = 2;
  out.autolaunch = 2;
  out.launched = false;
  out.launch_result = E_FAIL;
  // WER asks for a debugger only for a crash the module claimed.
  if (out.claimed != TRUE) return;
  out.launched = true;
  enter(kLaunch);
  out.launch_result = exports.launch(nullptr, record, &out.custom, out.buffer, &out.size, &out.autolaunch);
  enter(0);
}

std::vector<std::wstring> Split(const std::wstring& line) {
  std::vector<std::wstring> tokens;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(L' ', start);
    tokens.push_back(line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return tokens;
    start = end + 1;
  }
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The line a failure may leave: the clean pass's line, the empty line, or
// the clean line with some parts given up as the module's parts give them
// up: no program path (the reporter or the installer not found), a thread
// or host id of 0. The dump file's name carries the time of the pass.
bool IsWeakerLine(const std::wstring& clean, const std::wstring& line) {
  if (line.empty() || line == clean) return true;
  const std::vector<std::wstring> a = Split(clean), b = Split(line);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (i == 0 && (b[i].empty() || b[i] == L"\"\"")) continue;
    if ((StartsWith(b[i], L"-tid=") && b[i] == L"-tid=0") || (StartsWith(b[i], L"-werpid=") && b[i] == L"-werpid=0"))
      continue;
    // Another instant's name, or, with no dump file, a name under which no
    // file is: 32 hexadecimal digits before ".dmp", or "-?" without a
    // random source.
    if (StartsWith(a[i], L"-werdumpname=") && StartsWith(b[i], L"-werdumpname={") &&
        (a[i].size() == b[i].size() || a[i].size() + 33 == b[i].size() || a[i].size() + 2 == b[i].size()))
      continue;
    return false;
  }
  return true;
}

// Every problem of one pass, against the clean pass; empty when none.
// `failed_phase` is the callback the failed call fell in, 0 for none.
std::vector<std::wstring> Judge(const Outcome& clean, const Outcome& out, bool allocator, int failed_phase) {
  std::vector<std::wstring> problems;
  auto acceptable = [&](HRESULT result) { return result == S_OK || (allocator && result == E_OUTOFMEMORY); };
  if (!acceptable(out.claim_result))
    problems.push_back(L"ownership callback returned " + lumora::host_play::HexDword(out.claim_result));
  if (!out.claim_outputs_untouched) problems.push_back(L"ownership callback wrote the event name or counts");
  if (out.claimed != TRUE && out.claimed != FALSE) problems.push_back(L"ownership flag not written");
  if (out.claimed == TRUE && clean.claimed != TRUE) problems.push_back(L"claimed a crash the clean pass left");
  if (out.claimed != clean.claimed && failed_phase != kClaim)
    problems.push_back(L"claim changed by a failure outside the ownership callback");
  if (out.signature_result != S_OK)
    problems.push_back(L"signature callback returned " + lumora::host_play::HexDword(out.signature_result));
  if (!out.signature_outputs_untouched) problems.push_back(L"signature callback wrote its outputs");
  if (!out.launched) return problems;
  if (!acceptable(out.launch_result))
    problems.push_back(L"debugger-launch callback returned " + lumora::host_play::HexDword(out.launch_result));
  if (out.custom != TRUE || out.autolaunch != TRUE) problems.push_back(L"custom-debugger or autolaunch flag not TRUE");
  if (out.launch_result == E_OUTOFMEMORY) {
    // Out of memory before the copy: WER's buffer and size as passed.
    if (!out.BufferUntouched()) problems.push_back(L"out of memory, yet the buffer or size was written");
    return problems;
  }
  if (out.BufferUntouched()) {
    problems.push_back(L"stood aside: a failure must not make the module give up the crash");
    return problems;
  }
  const std::wstring line = out.Line();
  if (out.size != line.size() + 1) problems.push_back(L"size " + std::to_wstring(out.size) + L" for " + line);
  if (!IsWeakerLine(clean.Line(), line)) problems.push_back(L"line is not a weaker form of the clean one: " + line);
  return problems;
}

// The module's imports, read from the loaded copy's own import table.
struct Import {
  std::string dll;
  std::string name;
};

std::vector<Import> ReadImports(HMODULE module) {
  std::vector<Import> imports;
  for (const lumora::test::LoadedImport& import : lumora::test::LoadedImports(module))
    imports.push_back({import.dll, import.name});
  return imports;
}

const Entry* FindRow(const std::vector<Entry>& table, const Import& import) {
  for (const Entry& entry : table) {
    if (import.dll == entry.dll && import.name == entry.name) return &entry;
  }
  return nullptr;
}

// The module's import table pointed at the stand-ins while in scope.
class Interception {
 public:
  Interception(HMODULE module, const std::vector<Entry>& table) {
    for (const Entry& entry : table) {
      if (entry.stand_in == nullptr || entry.dll[0] == '\0') continue;
      auto hook = std::make_unique<lumora::test::ImportEntryPatch>(module, entry.dll, entry.name, entry.stand_in);
      if (!hook->installed()) continue;
      *entry.original = hook->original();
      hooks_.push_back(std::move(hook));
    }
  }

 private:
  std::vector<std::unique_ptr<lumora::test::ImportEntryPatch>> hooks_;
};

struct Measure {
  size_t handles = 0;
  SIZE_T heap = 0;
};

long long Growth(size_t before, size_t after) { return static_cast<long long>(after) - static_cast<long long>(before); }

Measure Take() { return Measure{lumora::test::CountOwnHandles(), lumora::test::BusyHeapBytes()}; }

// A pass that does not end is a hang of WER's host: the watchdog says so
// and ends this process, since a hung pass may hold the loader's lock.
volatile ULONGLONG g_pass_started = 0;
constexpr ULONGLONG kHangMs = 15000;

DWORD WINAPI Watchdog(LPVOID) {
  for (;;) {
    ::Sleep(200);
    const ULONGLONG started = g_pass_started;
    if (started != 0 && ::GetTickCount64() - started > kHangMs) {
      static const char text[] = "hang: the pass did not end within 15 s\n";
      DWORD written = 0;
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof(text) - 1, &written, nullptr);
      ::TerminateProcess(::GetCurrentProcess(), 4);
    }
  }
}

// One pass on a freshly loaded instance of `path`, with the chosen call
// failing; handles and heap measured from before the load to after the
// unload.
bool FreshPass(SweepState& sweep, const std::wstring& path, const std::vector<Entry>& table, const Crash& crash,
               int target_id, long target_call, Outcome& out, Measure& before, Measure& after) {
  sweep.Reset(target_id, target_call);
  before = Take();
  g_pass_started = ::GetTickCount64();
  lumora::ScopedModule module(::LoadLibraryW(path.c_str()));
  if (!module) return false;
  Exports exports;
  bool resolved = ResolveExports(module.get(), exports);
  if (resolved) {
    Interception interception(module.get(), table);
    sweep.Arm(true);
    RunPass(exports, crash.information, out, &sweep);
    sweep.Arm(false);
  }
  module.reset();  // measured after the unload
  g_pass_started = 0;
  after = Take();
  return resolved;
}

struct Setup {
  lumora::test::RegistrySandbox registry;
  lumora::test::ScratchDir folder{L"fault-module"};
  std::wstring module_path;
};

bool Prepare(Setup& setup) {
  if (!setup.registry.ok()) return false;
  const std::wstring common = lumora::kSuiteKey;
  // Values present, so that the policy reads take their reading paths too.
  if (lumora::test::SetString(setup.registry.user(), common, L"fulldump", L"0") != ERROR_SUCCESS ||
      lumora::test::SetString(setup.registry.user(), common, L"refproportion", L"5") != ERROR_SUCCESS)
    return false;
  const std::wstring source = Variable(L"LUMORA_FAULT_MODULE");
  const std::wstring reporter = Variable(L"LUMORA_FAULT_REPORTER");
  if (source.empty() || reporter.empty()) return false;
  setup.module_path = setup.folder.Join(L"lumorawer.dll");
  return lumora::test::CopyFileTo(source, setup.module_path) &&
         lumora::test::CopyFileTo(reporter, setup.folder.Join(L"dorederevoziva.exe"));
}

// "<part>/<parts>", e.g. "2/4"; empty is the whole sweep.
bool ReadPart(const std::wstring& text, long& part, long& parts) {
  part = 0;
  parts = 1;
  if (text.empty()) return true;
  wchar_t* end = nullptr;
  part = std::wcstol(text.c_str(), &end, 10);
  if (end == nullptr || *end != L'/') return false;
  parts = std::wcstol(end + 1, &end, 10);
  return *end == L'\0' && parts >= 1 && part >= 0 && part < parts;
}

// The findings of a sweep, each printed as it is found.
struct Problems {
  int count = 0;
  void operator()(const std::wstring& text) {
    Say(L"problem: " + text);
    ++count;
  }
};

std::wstring NameOf(const Entry& row) {
  return (row.dll[0] ? lumora::host_play::Widen(row.dll) + L"!" : L"(run time) ") + lumora::host_play::Widen(row.name);
}

// Every import needs a row: a new call must not escape the sweep.
bool CheckCoverage(const Setup& setup, const std::vector<Entry>& table, Problems& problem) {
  const lumora::ScopedModule module(::LoadLibraryW(setup.module_path.c_str()));
  if (!module) return false;
  for (const Import& import : ReadImports(module.get())) {
    if (FindRow(table, import) == nullptr)
      problem(L"no failure rule for " + lumora::host_play::Widen(import.dll.c_str()) + L"!" +
              lumora::host_play::Widen(import.name.c_str()));
  }
  return true;
}

// The pass every injected one is judged against, with what it cost the
// host and how often it called each function.
struct CleanRun {
  Outcome outcome;
  long long handles = 0;
  long long heap = 0;
  long counts[lumora::fault::kMaxIds] = {};
};

bool CleanPass(SweepState& sweep, const Setup& setup, const std::vector<Entry>& table, const Crash& crash,
               CleanRun& clean, Problems& problem) {
  Measure before, after;
  // Two unmeasured passes first: what the system libraries set up once per
  // process (on their first call or first failure) is not the module's.
  for (int warm = 0; warm < 2; ++warm) {
    if (!FreshPass(sweep, setup.module_path, table, crash, -1, 0, clean.outcome, before, after)) return false;
    lumora::host_play::RemoveDumpFilesInTemp();
  }
  if (!FreshPass(sweep, setup.module_path, table, crash, -1, 0, clean.outcome, before, after)) return false;
  lumora::host_play::RemoveDumpFilesInTemp();
  clean.handles = Growth(before.handles, after.handles);
  clean.heap = Growth(before.heap, after.heap);
  Say(L"clean pass: load, pass and unload leave handles +" + std::to_wstring(clean.handles) + L", heap busy bytes +" +
      std::to_wstring(clean.heap));
  std::memcpy(clean.counts, sweep.calls(), sizeof(clean.counts));
  const Outcome& out = clean.outcome;
  Say(L"clean pass: claimed " + std::to_wstring(out.claimed) + L", line: " + out.Line());
  if (out.claimed != TRUE || !out.launched || out.launch_result != S_OK || out.Line().empty() || out.Line()[0] == L'<')
    problem(L"the clean pass is not a full claimed pass");
  for (const std::wstring& text : Judge(out, out, false, 0)) problem(L"clean pass: " + text);
  return true;
}

// Functions called once for each process in the list (the steps of the
// tool-help walk): their last steps are swept first, since the list
// shortens as the other hosts end and a step past its end can no longer
// fail.
bool FollowsProcessList(const Entry& row) {
  return std::strcmp(row.dll, "kernel32.dll") == 0 && std::strcmp(row.name, "Process32NextW") == 0;
}

// The clean-pass counts of every host side by side, by part and counter
// slot. Hosts stand at different places in the process list and see other
// tests' processes come and go, so a function may make more calls in one
// host than in another (a walk step for each process, an allocation for
// each shell found); a site is given to a host that makes that call.
struct PartCounts {
  std::vector<std::vector<long>> by_part;  // [part][id]
};

std::wstring CountsFile(const std::wstring& directory, long part) {
  return directory + L"\\counts-" + std::to_wstring(part) + L".txt";
}

// Leaves this host's counts in `directory` and waits (at most two minutes)
// for those of the other parts. A host started again after a pass killed it
// keeps the counts it left the first time, so that it takes the same sites
// and goes on after the one that killed it. A part whose counts do not
// arrive takes no site; that is a problem.
bool ShareCounts(const std::wstring& directory, long part, long parts, const CleanRun& clean, PartCounts& all,
                 Problems& problem) {
  all.by_part.assign(static_cast<size_t>(parts), std::vector<long>(lumora::fault::kMaxIds, 0));
  if (parts == 1) {
    all.by_part[0].assign(clean.counts, clean.counts + lumora::fault::kMaxIds);
    return true;
  }
  if (directory.empty()) return false;
  const std::wstring own = CountsFile(directory, part);
  if (!lumora::test::FileExists(own)) {
    std::string text;
    for (int id = 0; id < lumora::fault::kMaxIds; ++id) text += std::to_string(clean.counts[id]) + "\n";
    // Written whole under another name first: a reader never sees half of it.
    const std::wstring partial = own + L".partial";
    if (!lumora::test::WriteTextFile(partial, text) || !::MoveFileW(partial.c_str(), own.c_str())) return false;
  }
  const ULONGLONG deadline = ::GetTickCount64() + 120000;
  for (long other = 0; other < parts; ++other) {
    while (!lumora::test::FileExists(CountsFile(directory, other)) && ::GetTickCount64() < deadline) ::Sleep(20);
    const std::string text = lumora::test::ReadFileBytes(CountsFile(directory, other));
    if (text.empty()) {
      problem(L"the clean-pass counts of part " + std::to_wstring(other) + L" did not arrive");
      continue;
    }
    size_t at = 0;
    for (int id = 0; id < lumora::fault::kMaxIds && at < text.size(); ++id) {
      all.by_part[static_cast<size_t>(other)][static_cast<size_t>(id)] = std::strtol(text.c_str() + at, nullptr, 10);
      at = text.find('\n', at);
      if (at == std::string::npos) break;
      ++at;
    }
  }
  return true;
}

// Whether site (`row`, `call`) falls to this host: the sites are shared out
// among the hosts whose clean pass made that call, by function row and call
// number, so that every call any host made is failed by exactly one host
// that makes it.
bool TakesSite(const Entry& row, long call, long part, const PartCounts& all) {
  std::vector<long> makers;
  for (size_t p = 0; p < all.by_part.size(); ++p)
    if (all.by_part[p][static_cast<size_t>(row.id)] >= call) makers.push_back(static_cast<long>(p));
  if (makers.empty()) return false;
  return makers[static_cast<size_t>(row.id + call) % makers.size()] == part;
}

struct SweepTotals {
  size_t functions_called = 0, resolved_functions = 0, sites = 0, injected = 0, not_reached = 0, leaks = 0;
};

// One pass with call `call` of `row` failing, judged against the clean pass;
// a growth of the host counts when the same failure grows it a second time.
void InjectSite(SweepState& sweep, const Setup& setup, const std::vector<Entry>& table, const Crash& crash,
                const CleanRun& clean, const Entry& row, long call, SweepTotals& totals, Problems& problem) {
  const std::wstring site = NameOf(row) + L" call " + std::to_wstring(call);
  ++totals.sites;
  Outcome out;
  Measure before, after;
  Say(L"inject " + site);
  const ULONGLONG pass_start = ::GetTickCount64();
  const bool loaded = FreshPass(sweep, setup.module_path, table, crash, row.id, call, out, before, after);
  const ULONGLONG pass_ms = ::GetTickCount64() - pass_start;
  if (pass_ms >= 250) Say(L"slow pass: " + std::to_wstring(pass_ms) + L" ms");
  if (!loaded) {
    problem(site + L": the module could not be loaded again");
    return;
  }
  lumora::host_play::RemoveDumpFilesInTemp();
  if (!sweep.fired()) {
    // The process list changes between passes (other programs come and
    // go), so walks can be shorter than in the clean pass.
    ++totals.not_reached;
    return;
  }
  ++totals.injected;
  for (const std::wstring& text : Judge(clean.outcome, out, row.allocator, sweep.fired_phase()))
    problem(site + L": " + text);
  // Against the clean pass, not against zero: loading and unloading the
  // module costs the host the same every time (see the clean pass line),
  // whatever the pass does.
  auto grew = [&] {
    return Growth(before.handles, after.handles) > clean.handles || Growth(before.heap, after.heap) > clean.heap;
  };
  // A leak of the module's repeats on its path; what the system sets up
  // once per process on some first occasion does not.
  if (grew()) {
    Outcome again;
    FreshPass(sweep, setup.module_path, table, crash, row.id, call, again, before, after);
    lumora::host_play::RemoveDumpFilesInTemp();
  }
  if (grew()) {
    ++totals.leaks;
    problem(site + L": leak: handles " + std::to_wstring(before.handles) + L" -> " + std::to_wstring(after.handles) +
            L", heap busy bytes " + std::to_wstring(before.heap) + L" -> " + std::to_wstring(after.heap));
  }
}

// Every site of this host's part, each on a freshly loaded instance. A host
// that died in a pass is started again by the test with `resume` naming the
// site that killed it; the sweep goes on after it.
void InjectEach(SweepState& sweep, const Setup& setup, const std::vector<Entry>& table, const Crash& crash,
                const CleanRun& clean, long part, const PartCounts& all, const std::wstring& resume,
                SweepTotals& totals, Problems& problem) {
  bool skipping = !resume.empty();
  for (const Entry& row : table) {
    if (row.id < 0 || (row.rule != Rule::kFails && row.rule != Rule::kFailsAfterRelease)) continue;
    const long calls = clean.counts[row.id];
    if (calls == 0) continue;
    const std::wstring name = NameOf(row);
    ++totals.functions_called;
    if (row.dll[0] == '\0') ++totals.resolved_functions;
    Say(L"function " + name + L": " + std::to_wstring(calls) + L" calls in a clean pass");
    const bool descending = FollowsProcessList(row);
    for (long i = 1; i <= calls; ++i) {
      const long k = descending ? calls + 1 - i : i;
      if (!TakesSite(row, k, part, all)) continue;
      if (skipping) {
        skipping = resume != name + L"|" + std::to_wstring(k);
        continue;
      }
      InjectSite(sweep, setup, table, crash, clean, row, k, totals, problem);
    }
  }
}

int Sweep(const Crash& crash, const Setup& setup) {
  const std::vector<Entry> table = lumora::fault::BuildTable();
  const std::wstring quick = Variable(L"LUMORA_FAULT_QUICK_DBGHELP");
  if (quick.empty() || quick.size() >= MAX_PATH) return 2;
  // The stand-ins count into this run from here to the end of the sweep.
  SweepState sweep(table, quick);
  long part = 0, parts = 1;
  if (!ReadPart(Variable(L"LUMORA_FAULT_PART"), part, parts)) return 2;

  Problems problem;
  if (!CheckCoverage(setup, table, problem)) return 2;
  CleanRun clean;
  if (!CleanPass(sweep, setup, table, crash, clean, problem)) return 2;
  PartCounts all;
  if (!ShareCounts(Variable(L"LUMORA_FAULT_COUNTS"), part, parts, clean, all, problem)) return 2;
  SweepTotals totals;
  InjectEach(sweep, setup, table, crash, clean, part, all, Variable(L"LUMORA_FAULT_RESUME"), totals, problem);
  for (int i = 0; i < sweep.unknown_count(); ++i)
    problem(L"resolved at run time without a failure rule: " + lumora::host_play::Widen(sweep.unknown_name(i)));

  Say(L"totals: functions=" + std::to_wstring(totals.functions_called) + L" resolved=" +
      std::to_wstring(totals.resolved_functions) + L" sites=" + std::to_wstring(totals.sites) + L" injected=" +
      std::to_wstring(totals.injected) + L" notreached=" + std::to_wstring(totals.not_reached) + L" leaks=" +
      std::to_wstring(totals.leaks) + L" problems=" + std::to_wstring(problem.count));
  return problem.count == 0 ? 0 : 1;
}

int Soak(const Crash& crash, const Setup& setup) {
  const long passes = std::wcstol(Variable(L"LUMORA_SOAK_PASSES").c_str(), nullptr, 10);
  const long real_passes = std::wcstol(Variable(L"LUMORA_SOAK_REAL_PASSES").c_str(), nullptr, 10);
  if (passes < 100) return 2;
  const lumora::ScopedModule module(::LoadLibraryW(setup.module_path.c_str()));
  Exports exports;
  if (!module || !ResolveExports(module.get(), exports)) return 2;

  int failures = 0;
  static Outcome out;
  std::wstring first_line;
  auto judge = [&](long pass) {
    const std::wstring line = out.Line();
    const bool good = out.claim_result == S_OK && out.claimed == TRUE && out.launch_result == S_OK &&
                      out.custom == TRUE && out.autolaunch == TRUE && !line.empty() && line[0] != L'<' &&
                      (first_line.empty() || line == first_line);
    if (first_line.empty()) first_line = line;
    if (!good && ++failures <= 5) Say(L"soak: pass " + std::to_wstring(pass) + L" gave: " + line);
  };

  const ULONGLONG start = ::GetTickCount64();
  RunPass(exports, crash.information, out, nullptr);
  judge(1);
  const Measure after_first = Take();
  Measure after_hundred;
  SIZE_T pagefile_hundred = 0;
  for (long pass = 2; pass <= passes; ++pass) {
    RunPass(exports, crash.information, out, nullptr);
    judge(pass);
    if (pass == 100) {
      after_hundred = Take();
      pagefile_hundred = PagefileBytes();
    }
  }
  const ULONGLONG elapsed = ::GetTickCount64() - start;
  const Measure after_all = Take();
  const SIZE_T pagefile_all = PagefileBytes();
  const long long heap_growth = static_cast<long long>(after_all.heap) - static_cast<long long>(after_hundred.heap);
  const long long pagefile_growth = static_cast<long long>(pagefile_all) - static_cast<long long>(pagefile_hundred);
  Say(L"soak: passes " + std::to_wstring(passes) + L", failed passes " + std::to_wstring(failures) + L", " +
      std::to_wstring(elapsed) + L" ms (" + std::to_wstring(elapsed * 1000 / passes) + L" us a pass)");
  Say(L"soak: handles after pass 1 " + std::to_wstring(after_first.handles) + L", after pass " +
      std::to_wstring(passes) + L" " + std::to_wstring(after_all.handles));
  Say(L"soak: heap busy bytes after pass 100 " + std::to_wstring(after_hundred.heap) + L", after pass " +
      std::to_wstring(passes) + L" " + std::to_wstring(after_all.heap) + L" (growth " + std::to_wstring(heap_growth) +
      L"); pagefile bytes " + std::to_wstring(pagefile_hundred) + L" -> " + std::to_wstring(pagefile_all) +
      L" (growth " + std::to_wstring(pagefile_growth) + L")");
  // The unchanged module grows the heap by nothing at all from pass 100 on;
  // a few bytes a pass is the budget, so that a leak of one small block a
  // pass shows. A platform whose heap keeps more for itself may widen it.
  long budget_per_pass = 2;
  const std::wstring budget_text = Variable(L"LUMORA_SOAK_HEAP_BYTES_PER_PASS");
  if (!budget_text.empty()) budget_per_pass = std::wcstol(budget_text.c_str(), nullptr, 10);
  const long long heap_budget = static_cast<long long>(budget_per_pass) * (passes - 100);
  wchar_t per_pass[32] = {};
  std::swprintf(per_pass, 32, L"%.1f", static_cast<double>(heap_growth) / static_cast<double>(passes - 100));
  Say(L"soak: heap budget " + std::to_wstring(budget_per_pass) + L" bytes a pass, " + std::to_wstring(heap_budget) +
      L" bytes over passes 101-" + std::to_wstring(passes) + L"; grown " + std::to_wstring(heap_growth) + L" (" +
      per_pass + L" a pass)");
  bool ok = failures == 0 && after_all.handles == after_first.handles && heap_growth <= heap_budget &&
            pagefile_growth <= 256 * 1024;

  if (real_passes > 0) {
    // The test dbghelp passes every call on to the system's from now on.
    ::SetEnvironmentVariableW(L"LUMORA_TEST_DBGHELP_FORWARD", L"1");
    int bad_dumps = 0;
    const std::wstring dump =
        lumora::host_play::TempDirectory() +
        first_line.substr(first_line.find(L"-werdumpname=") + 13,
                          first_line.find(L".dmp") + 4 - (first_line.find(L"-werdumpname=") + 13));
    const ULONGLONG real_start = ::GetTickCount64();
    Measure after_first_real;
    for (long pass = 1; pass <= real_passes; ++pass) {
      ::DeleteFileW(dump.c_str());
      RunPass(exports, crash.information, out, nullptr);
      judge(passes + pass);
      if (!lumora::host_play::ReadMinidumpHeader(dump).is_minidump) ++bad_dumps;
      if (pass == 1) after_first_real = Take();
    }
    const ULONGLONG real_elapsed = ::GetTickCount64() - real_start;
    const Measure after_real = Take();
    const long long real_growth =
        static_cast<long long>(after_real.heap) - static_cast<long long>(after_first_real.heap);
    Say(L"soak: real-dump passes " + std::to_wstring(real_passes) + L", dumps that were not minidumps " +
        std::to_wstring(bad_dumps) + L", failed passes so far " + std::to_wstring(failures) + L", " +
        std::to_wstring(real_elapsed) + L" ms (" + std::to_wstring(real_elapsed / real_passes) + L" ms a pass)");
    Say(L"soak: real-dump handles after pass 1 " + std::to_wstring(after_first_real.handles) + L", after pass " +
        std::to_wstring(real_passes) + L" " + std::to_wstring(after_real.handles) + L"; heap busy bytes " +
        std::to_wstring(after_first_real.heap) + L" -> " + std::to_wstring(after_real.heap) + L" (growth " +
        std::to_wstring(real_growth) + L")");
    // The same number of bare dumps by the system's dbghelp (load, write,
    // free), into the same file: what the host grows by without the module.
    const std::wstring system_dbghelp = lumora::test::SystemDbgHelpPath();
    const Measure before_bare = Take();
    for (long pass = 1; pass <= real_passes; ++pass)
      lumora::test::BareDump(system_dbghelp, dump, crash.information, static_cast<MINIDUMP_TYPE>(0x1960));
    const Measure after_bare = Take();
    const long long bare_growth = static_cast<long long>(after_bare.heap) - static_cast<long long>(before_bare.heap);
    Say(L"soak: " + std::to_wstring(real_passes) + L" bare dumps (LoadLibraryW + MiniDumpWriteDump + FreeLibrary of " +
        system_dbghelp + L"): handles " + std::to_wstring(before_bare.handles) + L" -> " +
        std::to_wstring(after_bare.handles) + L"; heap busy bytes " + std::to_wstring(before_bare.heap) + L" -> " +
        std::to_wstring(after_bare.heap) + L" (growth " + std::to_wstring(bare_growth) + L")");
    ok = ok && bad_dumps == 0 && failures == 0 && after_real.handles == after_first_real.handles &&
         real_growth <= bare_growth + 256 * 1024;
  }
  Say(ok ? L"soak: passed" : L"soak: FAILED");
  return ok ? 0 : 1;
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* pointers) {
  Say(L"crash: the host died of exception " + lumora::host_play::HexDword(pointers->ExceptionRecord->ExceptionCode) +
      L" at " +
      lumora::host_play::HexDword(
          static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pointers->ExceptionRecord->ExceptionAddress))));
  ::ExitProcess(3);
}

}  // namespace

int main() {
  ::SetUnhandledExceptionFilter(&ReportCrash);
  // Started before any module is loaded, so no pass sees its thread start.
  lumora::ScopedHandle(::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr)).reset();
  Crash crash;
  if (!OpenCrash(crash)) {
    Say(L"could not open the crashed process");
    return 2;
  }
  Setup setup;
  if (!Prepare(setup)) {
    Say(L"could not prepare the registry or the module copy");
    return 2;
  }
  const std::wstring mode = Variable(L"LUMORA_FAULT_MODE");
  int code = 2;
  if (mode == L"sweep")
    code = Sweep(crash, setup);
  else if (mode == L"soak")
    code = Soak(crash, setup);
  else
    Say(L"LUMORA_FAULT_MODE must be sweep or soak");
  Say(L"exit " + std::to_wstring(code));
  return code;
}
