// Loaded into the doctor before its first instruction (ChainOptions::preload):
// the doctor's fault sweep from inside the doctor's own process. It points
// every entry of the program's import table that has a failure rule
// (programs/fault_interceptors.h) at its stand-in, so the calls the doctor's
// code makes, whatever file of the doctor makes them, are counted and one of
// them fails; calls made by the DLLs the doctor loads (the module among them)
// are left alone: they have a sweep of their own.
//
// Nothing is counted until the program says its own part begins, nor after
// it says that part has ended (ArmDoctorFaults, which sandboxed_doctor calls
// around the doctor's run, inside the test's registry sandbox). A process the doctor starts through CreateProcessW,
// unless under the debugger, is taken in too: started suspended, this DLL is
// loaded into it and told its place, so a doctor that hands its work to a
// child copy of itself is swept in the child as well.
//
// Environment of the first process:
//   LUMORA_DOCTOR_FAULT_REPORT=<path prefix>  each process writes
//       <prefix>-<process>.txt as it ends; the first process is 1, the n-th
//       child of process p is p*10+n
//   LUMORA_DOCTOR_FAULT_SITE=<process>|<function>|<k>  call k of <function>
//       ("kernel32.dll!CreateFileW", "(run time) RtlGetVersion") in that
//       process fails; without it nothing fails and the counts are a clean
//       run's
//
// The report, one fact a line: "armed 0|1", "calls <function> <count>",
// "fired 0|1", "handles <count at the end>", "unruled <dll>!<name>" for an
// import without a failure rule, "unknown <name>" for a function resolved at
// run time without one, "child <process>" for each child taken in, or, from a
// process that died of an exception, "crash <code> at <address>" and "fired"
// alone.
#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_play/output_line.h"
#include "programs/fault_interceptors.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/loaded_image.h"

namespace {

using lumora::fault::Entry;
using lumora::fault::SweepState;

struct DoctorSweep {
  HMODULE self = nullptr;  // weak
  std::vector<Entry> table;
  std::unique_ptr<SweepState> state;
  std::vector<std::unique_ptr<lumora::test::ImportEntryPatch>> patches;
  std::vector<std::string> unruled;
  std::vector<long> children;
  std::wstring report;  // path prefix
  std::wstring site;    // as given
  long process = 1;
  bool armed = false;
  size_t handles_at_start = 0;           // when the program's own part began
  std::vector<ULONG_PTR> open_at_start;  // the handle values open then
};

// The one instance of this process, never destroyed: stand-ins may still be
// called after this DLL's detach, while the process ends.
DoctorSweep& Sweep() {
  static DoctorSweep* const one = new DoctorSweep;
  return *one;
}

std::string NameOf(const Entry& row) {
  return row.dll[0] != '\0' ? std::string(row.dll) + "!" + row.name : std::string("(run time) ") + row.name;
}

// Call k of the site's function fails, if the site is this process's.
void Target(DoctorSweep& sweep) {
  const std::string site = lumora::host_play::Narrow(sweep.site);
  const size_t first = site.find('|'), last = site.rfind('|');
  int id = -1;
  long call = 0;
  if (first != std::string::npos && last > first && std::strtol(site.c_str(), nullptr, 10) == sweep.process) {
    const std::string function = site.substr(first + 1, last - first - 1);
    for (const Entry& row : sweep.table)
      if (row.id >= 0 && NameOf(row) == function) id = row.id;
    call = std::strtol(site.c_str() + last + 1, nullptr, 10);
  }
  sweep.state->Reset(id, call);
}

void WriteReport(const DoctorSweep& sweep, const std::string& text) {
  if (sweep.report.empty()) return;
  const std::wstring path = sweep.report + L"-" + std::to_wstring(sweep.process) + L".txt";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

// The handle values open in this process (as CountOwnHandles probes them).
std::vector<ULONG_PTR> OpenHandleValues() {
  std::vector<ULONG_PTR> values;
  for (ULONG_PTR value = 4; value <= 4 * 4096; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) values.push_back(value);
  }
  return values;
}

// The kind of object a handle holds ("Key", "File", "Event", ...).
std::string KindOf(ULONG_PTR value) {
  using Query = LONG NTAPI(HANDLE, int, PVOID, ULONG, PULONG);
  static auto* query = reinterpret_cast<Query*>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  alignas(8) BYTE buffer[512] = {};
  ULONG size = 0;
  if (query == nullptr || query(reinterpret_cast<HANDLE>(value), 2, buffer, sizeof(buffer), &size) < 0) return "?";
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return lumora::host_play::Narrow(std::wstring(name->Buffer, name->Length / sizeof(wchar_t)));
}

// Counted at the very end, after the program's own clean-up.
void ReportEnd(DoctorSweep& sweep) {
  sweep.state->Arm(false);
  std::string text = std::string("armed ") + (sweep.armed ? "1" : "0") + "\n";
  for (const Entry& row : sweep.table) {
    if (row.id >= 0 && sweep.state->calls()[row.id] > 0)
      text += "calls " + NameOf(row) + " " + std::to_string(sweep.state->calls()[row.id]) + "\n";
  }
  text += std::string("fired ") + (sweep.state->fired() ? "1" : "0") + "\n";
  text += "handles " + std::to_string(lumora::test::CountOwnHandles()) + "\n";
  text += "handles-at-start " + std::to_string(sweep.handles_at_start) + "\n";
  if (sweep.armed) {
    for (ULONG_PTR value : OpenHandleValues()) {
      if (std::find(sweep.open_at_start.begin(), sweep.open_at_start.end(), value) == sweep.open_at_start.end())
        text += "new-handle " + KindOf(value) + "\n";
    }
  }
  for (const std::string& name : sweep.unruled) text += "unruled " + name + "\n";
  for (int i = 0; i < sweep.state->unknown_count(); ++i)
    text += std::string("unknown ") + sweep.state->unknown_name(i) + "\n";
  for (long child : sweep.children) text += "child " + std::to_string(child) + "\n";
  WriteReport(sweep, text);
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* pointers) {
  char text[64] = {};
  std::snprintf(text, sizeof(text), "crash %08lx at %08lx\nfired %d\n",
                static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode),
                static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pointers->ExceptionRecord->ExceptionAddress)),
                Sweep().state->fired() ? 1 : 0);
  WriteReport(Sweep(), text);
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// In a child, by a thread of the parent's making: its place, the report's
// prefix and the site, one a line, in this process's memory.
DWORD WINAPI ConfigureChild(LPVOID text) {
  DoctorSweep& sweep = Sweep();
  const std::wstring all(static_cast<const wchar_t*>(text));
  const size_t first = all.find(L'\n'), second = all.find(L'\n', first + 1);
  if (first == std::wstring::npos || second == std::wstring::npos) return 1;
  sweep.process = std::wcstol(all.c_str(), nullptr, 10);
  sweep.report = all.substr(first + 1, second - first - 1);
  sweep.site = all.substr(second + 1);
  Target(sweep);
  return 0;
}

// A child started suspended: this DLL loaded into it, then told its place.
void Adopt(const PROCESS_INFORMATION& started) {
  DoctorSweep& sweep = Sweep();
  const long child = sweep.process * 10 + static_cast<long>(sweep.children.size()) + 1;
  wchar_t own[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(sweep.self, own, MAX_PATH);
  HMODULE remote = nullptr;
  if (length == 0 || length >= MAX_PATH || !lumora::test::LoadLibraryInto(started.hProcess, own, &remote)) return;
  const std::wstring text = std::to_wstring(child) + L"\n" + sweep.report + L"\n" + sweep.site;
  const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
  void* memory = ::VirtualAllocEx(started.hProcess, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (memory == nullptr) return;
  // The same file at another address there: the same offset from its start.
  const ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(&ConfigureChild) - reinterpret_cast<ULONG_PTR>(sweep.self);
  auto* start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<ULONG_PTR>(remote) + offset);
  if (::WriteProcessMemory(started.hProcess, memory, text.c_str(), bytes, nullptr)) {
    const HANDLE thread = ::CreateRemoteThread(started.hProcess, nullptr, 0, start, memory, 0, nullptr);
    DWORD code = 1;
    if (thread != nullptr) {
      if (::WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0 && ::GetExitCodeThread(thread, &code) && code == 0)
        sweep.children.push_back(child);
      ::CloseHandle(thread);
    }
  }
  ::VirtualFreeEx(started.hProcess, memory, 0, MEM_RELEASE);
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

void Install(HMODULE self) {
  DoctorSweep& sweep = Sweep();
  sweep.self = self;
  sweep.table = lumora::fault::BuildTable();
  sweep.state = std::make_unique<SweepState>(sweep.table, std::wstring());
  sweep.state->AdoptChildrenWith(&Adopt);
  const HMODULE program = ::GetModuleHandleW(nullptr);
  for (const lumora::test::LoadedImport& import : lumora::test::LoadedImports(program)) {
    bool ruled = false;
    for (const Entry& row : sweep.table) ruled = ruled || (import.dll == row.dll && import.name == row.name);
    if (!ruled) sweep.unruled.push_back(import.dll + "!" + import.name);
  }
  for (const Entry& row : sweep.table) {
    if (row.stand_in == nullptr || row.dll[0] == '\0') continue;
    auto patch = std::make_unique<lumora::test::ImportEntryPatch>(program, row.dll, row.name, row.stand_in);
    if (!patch->installed()) continue;
    *row.original = patch->original();
    sweep.patches.push_back(std::move(patch));
  }
  sweep.report = Variable(L"LUMORA_DOCTOR_FAULT_REPORT");
  sweep.site = Variable(L"LUMORA_DOCTOR_FAULT_SITE");
  Target(sweep);
  ::SetUnhandledExceptionFilter(&ReportCrash);
}

}  // namespace

// The program's own part begins (1): its calls count from here on; or it
// has ended (0).
extern "C" __declspec(dllexport) void ArmDoctorFaults(int armed) {
  DoctorSweep& sweep = Sweep();
  if (armed != 0 && !sweep.armed) {
    sweep.handles_at_start = lumora::test::CountOwnHandles();
    sweep.open_at_start = OpenHandleValues();
  }
  sweep.armed = sweep.armed || armed != 0;
  sweep.state->Arm(armed != 0);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) Install(instance);
  if (reason == DLL_PROCESS_DETACH) ReportEnd(Sweep());
  return TRUE;
}
