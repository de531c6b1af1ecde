// The reporter probe (tests/programs/reporter_probe.cpp) run from a folder
// of the test's choosing, and what it wrote read back: the module's reporter
// location and command line as a program in that folder finds them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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
// `arguments` (no word may hold a blank) and reads back what it wrote.
inline ProbeRun RunProbe(const std::wstring& folder, const std::wstring& arguments) {
  ProbeRun run;
  const std::wstring probe = CopyProgramAs(L"reporter_probe.exe", folder, L"reporter_probe.exe");
  if (probe.empty() || probe.find(L' ') != std::wstring::npos) return run;
  const std::wstring out = probe + L".out";
  ::DeleteFileW(out.c_str());
  ChildProcess child;
  if (!child.StartCommandLine(probe + L" " + arguments, false)) return run;
  run.pid = child.pid();
  if (child.Wait() != 0) return run;
  const std::string bytes = ReadFileBytes(out);
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    const size_t tab = line.find(L'\t');
    run.lines.push_back({line.substr(0, tab), tab == std::wstring::npos ? std::wstring() : line.substr(tab + 1)});
    start = end + 1;
  }
  run.ran = true;
  return run;
}

}  // namespace lumora::test
