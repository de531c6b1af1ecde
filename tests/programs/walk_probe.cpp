// Stands in for WER's host at the bottom of a chain of puppets: runs the
// crash-state walk (which starts at this program's own parent) and reports
// what the walk did.
//
//   walk_probe.exe [--fail-map] [--unreadable-view] [--fail-read]
//
//   --fail-map   every MapViewOfFile of the walk fails (access denied), a
//                failure no real block can be made to give
//   --unreadable-view  every MapViewOfFile of the walk maps the block and
//                hands back, in its place, memory that is reserved and not
//                committed, whose first read faults (under Wine a view of a
//                block with nothing committed reads as zeros instead)
//   --fail-read  every ReadProcessMemory of the walk fails (ERROR_PARTIAL_COPY),
//                as the read of a page that VirtualQuery calls committed does
//                when the file behind a view went away
//
// Exit code: bit 0 the walk's answer, bit 1 InstallerCrashFlag afterwards;
// 0x100 when the rig could not be set up.
//
// Its parents pass their standard output on, so the test that started the
// top of the chain reads what the probe prints there: one fact a line in the
// kit's probe shape (tests/support/probe_report.h), once the walk is done:
//   handled=0|1            the walk's answer
//   installer=0|1          InstallerCrashFlag afterwards
//   handles=<before> <after>   own handle count around the walk
//   ancestor=<pid>         own chain of parents (nearest first), from a
//                          snapshot this program takes itself
//   mapping=<access> <inherit> <name>   each OpenFileMappingW of the walk
//   view=<access> <offset high> <offset low> <size>   each MapViewOfFile
//   view-state=<MEM_* state of the view's first page>  each view mapped
//   mutex=<access> <inherit> <name>     each OpenMutexW of the walk
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "callbacks/crash_ownership.h"
#include "callbacks/crash_state_block.h"
#include "common/scoped_resource.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

namespace {

using lumora::test::ScopedImportHook;

std::string Call(DWORD access, BOOL inherit, LPCWSTR name) {
  return std::to_string(access) + " " + std::to_string(inherit) + " " +
         (name ? lumora::host_play::Narrow(name) : std::string("(null)"));
}

// The chain of parents as this program sees it, independent of the library.
std::vector<DWORD> OwnAncestors() {
  std::map<DWORD, DWORD> parent_of;
  const lumora::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return {};
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  std::vector<DWORD> chain;
  DWORD at = ::GetCurrentProcessId();
  for (int step = 0; step < 10; ++step) {
    auto found = parent_of.find(at);
    if (found == parent_of.end() || found->second == 0) break;
    at = found->second;
    chain.push_back(at);
  }
  return chain;
}

}  // namespace

int main() {
  const std::vector<std::wstring> arguments = lumora::host_play::ThisCommandLine();
  bool fail_map = false;
  bool unreadable_view = false;
  bool fail_read = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == L"--fail-map") fail_map = true;
    if (arguments[i] == L"--unreadable-view") unreadable_view = true;
    if (arguments[i] == L"--fail-read") fail_read = true;
  }

  // The first named-object call of a process opens the directory of named
  // objects and keeps that handle for good; make that happen before counting.
  lumora::ScopedHandle(::OpenMutexW(SYNCHRONIZE, FALSE, L"lumora-walk-probe-warm-up")).reset();

  bool handled = false;
  size_t handles_before = 0;
  size_t handles_after = 0;
  std::vector<std::string> mappings;
  std::vector<std::string> views;
  std::vector<std::string> view_states;
  std::vector<std::string> mutexes;
  {
    const HMODULE self = lumora::test::ThisModule();
    ScopedImportHook<&::OpenFileMappingW> mapping_hook(self, [&](DWORD access, BOOL inherit, LPCWSTR name) {
      mappings.push_back(Call(access, inherit, name));
      return mapping_hook.original()(access, inherit, name);
    });
    ScopedImportHook<&::MapViewOfFile> view_hook(
        self, [&](HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) -> LPVOID {
          views.push_back(std::to_string(access) + " " + std::to_string(offset_high) + " " +
                          std::to_string(offset_low) + " " + std::to_string(size));
          if (fail_map) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
          }
          LPVOID view = view_hook.original()(mapping, access, offset_high, offset_low, size);
          MEMORY_BASIC_INFORMATION region = {};
          if (view != nullptr && ::VirtualQuery(view, &region, sizeof(region)) == sizeof(region))
            view_states.push_back(std::to_string(region.State));
          if (view != nullptr && unreadable_view) {
            lumora::ScopedMappedView block_view(view);
            block_view.reset();
            // Kept for the life of the probe: the walk's attempt to unmap it fails.
            return ::VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
          }
          return view;
        });
    ScopedImportHook<&::OpenMutexW> mutex_hook(self, [&](DWORD access, BOOL inherit, LPCWSTR name) {
      mutexes.push_back(Call(access, inherit, name));
      return mutex_hook.original()(access, inherit, name);
    });
    ScopedImportHook<&::ReadProcessMemory> read_hook(
        self, [&](HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read) -> BOOL {
          if (!fail_read) return read_hook.original()(process, address, buffer, size, read);
          if (read != nullptr) *read = 0;
          ::SetLastError(ERROR_PARTIAL_COPY);
          return FALSE;
        });
    if (!mapping_hook.installed() || !view_hook.installed() || !mutex_hook.installed() || !read_hook.installed())
      return 0x100;
    handles_before = lumora::test::CountOwnHandles();
    handled = lumora::IsCrashHandledInProcess();
    handles_after = lumora::test::CountOwnHandles();
  }

  using lumora::host_play::Widen;
  using lumora::host_play::WriteOutputLine;
  WriteOutputLine(L"handled=" + std::to_wstring(handled ? 1 : 0));
  WriteOutputLine(L"installer=" + std::to_wstring(lumora::InstallerCrashFlag ? 1 : 0));
  WriteOutputLine(L"handles=" + std::to_wstring(handles_before) + L" " + std::to_wstring(handles_after));
  for (DWORD pid : OwnAncestors()) WriteOutputLine(L"ancestor=" + std::to_wstring(pid));
  for (const auto& call : mappings) WriteOutputLine(L"mapping=" + Widen(call));
  for (const auto& call : views) WriteOutputLine(L"view=" + Widen(call));
  for (const auto& state : view_states) WriteOutputLine(L"view-state=" + Widen(state));
  for (const auto& call : mutexes) WriteOutputLine(L"mutex=" + Widen(call));
  return (handled ? 1 : 0) | (lumora::InstallerCrashFlag ? 2 : 0);
}
