// A chain of real processes run with its standard output and error in one
// file, read back as lines, with every process it started counted.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "host_play/output_line.h"
#include "support/paths.h"
#include "support/probe_report.h"

namespace lumora::test {

// One run of a chain that starts with `command_line`: its exit code (or
// STILL_ACTIVE when it did not end in time) and every line it printed.
struct ChainRun {
  DWORD exit_code = STILL_ACTIVE;
  DWORD pid = 0;  // the first process's id; 0 when it did not start
  std::vector<std::wstring> lines;
  // Every process the chain started, itself included, counted by the job
  // it ran in (children join their parent's job); 0 when not counted.
  DWORD processes = 0;

  // The text after `prefix` on the first line that starts with it.
  bool Find(const std::wstring& prefix, std::wstring* rest = nullptr) const {
    for (const std::wstring& line : lines) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        if (rest) *rest = line.substr(prefix.size());
        return true;
      }
    }
    return false;
  }
  std::wstring After(const std::wstring& prefix) const {
    std::wstring rest;
    return Find(prefix, &rest) ? rest : L"<no line \"" + prefix + L"\">";
  }
  bool AnyContains(const std::wstring& text) const {
    for (const std::wstring& line : lines) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  }
  std::vector<std::wstring> Starting(const std::wstring& prefix) const {
    std::vector<std::wstring> found;
    for (const std::wstring& line : lines) {
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
  std::string Transcript() const {
    std::string text;
    for (const std::wstring& line : lines) text += host_play::Narrow(line) + "\n";
    return text;
  }
  std::wstring Text() const;  // the lines joined by newlines
  // The facts among the lines (a probe's report, support/probe_report.h).
  ProbeReport Report() const { return ProbeReport::FromLines(lines); }
};

// Ends `root` and every process started below it, as far as a snapshot
// still shows their parents.
void TerminateTree(DWORD root);

// How a chain is run.
struct ChainOptions {
  // Each set for the chain only, on top of this process's environment.
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  DWORD timeout_ms = 60000;  // then the chain is ended whole
  std::wstring output_path;  // its standard output and error; empty: <dir>\chain-output.txt
  std::wstring preload;      // a DLL loaded into the first process before its first instruction
};

// Runs `command_line` with its standard output and error in a file in
// `dir`. Chains may run side by side from several threads: each gets its
// own environment and holds only its own output file.
ChainRun RunChainWith(const std::wstring& command_line, const ScratchDir& dir, const ChainOptions& options);
inline ChainRun RunChain(const std::wstring& command_line, const ScratchDir& dir,
                         const std::vector<std::pair<std::wstring, std::wstring>>& environment = {}) {
  ChainOptions options;
  options.environment = environment;
  return RunChainWith(command_line, dir, options);
}

}  // namespace lumora::test
