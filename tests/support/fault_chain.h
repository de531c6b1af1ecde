// Runs fault_host.exe the way WER runs its host: a puppet under a suite (or
// installer) image name crashes for real and starts the host as its child.
// The host is laid out as the suite's launcher (vezodarovu.exe) beside a
// folder named for its file version, whose lumora6 folder holds the test
// dbghelp.dll, so that the dump goes to a dbghelp that answers at once.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_play/output_line.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/paths.h"

namespace lumora::test {

struct HostRun {
  DWORD exit_code = STILL_ACTIVE;
  std::vector<std::string> lines;

  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }
  std::string Transcript(const std::string& prefix = "") const {
    std::string text;
    for (const std::string& line : Starting(prefix)) text += line + "\n";
    return text;
  }
};

// The layout of `dir` for a chain: the host as vezodarovu.exe beside its
// version folder with the test dbghelp.dll, and the puppet. Files already
// there are kept (a running copy cannot be written over). Its full paths:
struct FaultLayout {
  std::wstring host, dbghelp, puppet;
  bool ok = false;
};

inline FaultLayout LayOutFaultChain(const ScratchDir& dir, const std::wstring& puppet_image) {
  FaultLayout layout;
  layout.host = dir.Join(L"vezodarovu.exe");
  layout.dbghelp = dir.Make(L"6.0.4.21\\lumora6") + L"\\dbghelp.dll";
  layout.puppet = PuppetAs(dir, puppet_image);
  layout.ok = (FileExists(layout.host) || CopyFileTo(BinPath(L"fault_host.exe"), layout.host)) &&
              (FileExists(layout.dbghelp) || CopyFileTo(BinPath(L"dbghelp.dll"), layout.dbghelp)) &&
              !layout.puppet.empty();
  return layout;
}

// `variables` are set for the chain only ("NAME=value" each). Chains may run
// side by side from one layout (lay it out first), each writing its output
// to its own `output_path`.
inline HostRun RunFaultHost(const ScratchDir& dir, const std::wstring& puppet_image, const std::wstring& actions,
                            const std::vector<std::wstring>& variables, DWORD timeout_ms,
                            const std::wstring& output_path = L"") {
  HostRun run;
  const FaultLayout layout = LayOutFaultChain(dir, puppet_image);
  if (!layout.ok) return run;
  const std::wstring& host = layout.host;
  const std::wstring& puppet = layout.puppet;

  ChainOptions options;
  for (const std::wstring& variable : variables) {
    const size_t equals = variable.find(L'=', 1);
    options.environment.emplace_back(variable.substr(0, equals),
                                     equals == std::wstring::npos ? std::wstring() : variable.substr(equals + 1));
  }
  options.environment.emplace_back(L"LUMORA_FAULT_QUICK_DBGHELP", layout.dbghelp);
  options.environment.emplace_back(L"LUMORA_FAULT_MODULE", BinPath(L"lumorawer.dll"));
  options.environment.emplace_back(L"LUMORA_FAULT_REPORTER", BinPath(L"dorederevoziva.exe"));
  options.timeout_ms = timeout_ms;
  options.output_path = output_path.empty() ? dir.Join(L"host-output.txt") : output_path;
  const ChainRun chain =
      RunChainWith(L"\"" + puppet + L"\" " + actions + L" --wer-host=" + host + L" --crash", dir, options);
  // The host's own exit code is its last line: the puppet's is WER's.
  for (const std::wstring& wide : chain.lines) {
    const std::string one = host_play::Narrow(wide);
    if (one.rfind("exit ", 0) == 0) run.exit_code = std::strtoul(one.c_str() + 5, nullptr, 10);
    run.lines.push_back(one);
  }
  return run;
}

}  // namespace lumora::test
