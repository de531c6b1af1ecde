// The reporter probe (tests/programs/reporter_probe.cpp) run from a folder
// of the test's choosing, and what it wrote read back: the module's reporter
// location and command line as a program in that folder finds them.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/fresh_module.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {

inline const wchar_t kSuiteKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";
inline const wchar_t kExampleDumpName[] = L"{2024-05-01-10-20-30-456}.dmp";

struct ProbeLine {
  std::wstring kind;
  std::wstring text;
};

struct ProbeRun {
  bool ran = false;
  DWORD pid = 0;
  std::vector<ProbeLine> lines;

  std::vector<std::wstring> Texts(const std::wstring& kind) const {
    std::vector<std::wstring> texts;
    for (const ProbeLine& line : lines) {
      if (line.kind == kind) texts.push_back(line.text);
    }
    return texts;
  }
};

// Runs reporter_probe.exe, copied into `folder` under its own name, with
// `arguments` (no word may hold a blank) and reads back its probe lines.
inline ProbeRun RunProbe(const std::wstring& folder, const std::wstring& arguments) {
  ProbeRun run;
  const std::wstring probe = CopyProgramAs(L"reporter_probe.exe", folder, L"reporter_probe.exe");
  if (probe.empty() || probe.find(L' ') != std::wstring::npos) return run;
  const ScratchDir output(L"probe");
  const ChainRun chain = RunChain(probe + L" " + arguments, output);
  if (chain.exit_code != 0) return run;
  for (const std::wstring& line : chain.lines) {
    ProbeLine probe_line;
    if (!SplitProbeLine(line, probe_line.kind, probe_line.text)) continue;
    if (probe_line.kind == L"pid")
      run.pid = std::wcstoul(probe_line.text.c_str(), nullptr, 10);
    else
      run.lines.push_back(probe_line);
  }
  run.ran = true;
  return run;
}

}  // namespace lumora::test
