// Stands in for WER's host for one debugger-launch callback of the built
// lumorawer.dll while the module's first allocation fails. Its parent (the
// test program) is where the crash-state walk starts, so the walk has a
// process to look at and something to allocate.
//
//   launch_probe.exe "<report file>" "<image to crash>"
//
// Exit code 0 once the report is written, 0x100 otherwise. Report lines:
//   result=<HRESULT as unsigned decimal>
//   size=<*pchDebuggerLaunch afterwards>
//   buffer=untouched|written
//   failed=<allocations that failed>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/wer.h"
#include "exports/failing_allocations.h"
#include "support/child_process.h"
#include "support/fresh_module.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "host_play/command_line.h"
#include "host_play/debugged_crash.h"
#include "host_play/wer_host_play.h"

int main() {
  using namespace lumora::test;
  using lumora::ScopedModule;
  const std::vector<std::wstring> arguments = lumora::host_play::ThisCommandLine();
  if (arguments.size() < 3) return 0x100;

  RegistrySandbox registry;
  if (!registry.ok()) return 0x100;
  lumora::host_play::DebuggedCrash crash;
  if (!crash.Start(arguments[2], L"--crash")) return 0x100;
  WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  const ScopedModule module(::LoadLibraryW(BinPath(L"lumorawer.dll").c_str()));
  if (!module) return 0x100;
  const PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH launch = lumora::host_play::ResolveWerCallbacks(module.get()).launch;
  if (launch == nullptr) return 0x100;

  constexpr wchar_t kPattern = L'\xBEEF';
  std::vector<wchar_t> buffer(MAX_PATH, kPattern);
  DWORD size = MAX_PATH;
  BOOL is_custom = FALSE;
  BOOL autolaunch = FALSE;
  HRESULT result = S_OK;
  int failed = 0;
  {
    FailingAllocations failure(module.get());
    if (!failure.installed()) return 0x100;
    failure.Arm(1);
    result = launch(nullptr, &information, &is_custom, buffer.data(), &size, &autolaunch);
    failed = failure.failed();
  }
  const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](wchar_t c) { return c == kPattern; });

  std::string report;
  report += "result=" + std::to_string(static_cast<unsigned long>(result)) + "\n";
  report += "size=" + std::to_string(size) + "\n";
  report += std::string("buffer=") + (untouched ? "untouched" : "written") + "\n";
  report += "failed=" + std::to_string(failed) + "\n";
  return WriteTextFile(arguments[1], report) ? 0 : 0x100;
}
