// The reporter probe (tests/programs/reporter_probe.cpp) run from a folder
// of the test's choosing, and what it wrote read back: the module's reporter
// location and command line as a program in that folder finds them, read
// back as the kit reads every probe (support/probe_report.h).
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

#include "common/registry.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/fresh_module.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"

namespace lumora::test {

inline const wchar_t kExampleDumpName[] = L"{2024-05-01-10-20-30-456}.dmp";

// The probe's facts (its "pid" first), read with the kit's one parser.
struct ProbeRun {
  bool ran = false;
  DWORD pid = 0;
  ProbeReport report;
};

// Runs reporter_probe.exe, copied into `folder` under its own name, with
// `arguments` (no word may hold a blank) and reads back its report.
inline ProbeRun RunProbe(const std::wstring& folder, const std::wstring& arguments) {
  ProbeRun run;
  const std::wstring probe = CopyProgramAs(L"reporter_probe.exe", folder, L"reporter_probe.exe");
  if (probe.empty() || probe.find(L' ') != std::wstring::npos) return run;
  const ScratchDir output(L"probe");
  const ChainRun chain = RunChain(probe + L" " + arguments, output);
  if (chain.exit_code != 0) return run;
  run.report = chain.Report();
  run.pid = std::wcstoul(run.report.One(L"pid").c_str(), nullptr, 10);
  run.ran = true;
  return run;
}

}  // namespace lumora::test
