// --simulate: a real crash of a copy of this program under a suite image
// name, and WER's part played for it with the module, without WER.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/finding.h"
#include "host_play/wer_host_play.h"

namespace lumora::doctor {

struct SimulateOptions {
  std::wstring image;            // e.g. "tavi.exe", "setup.exe"
  std::wstring dll;              // the module's full path
  bool launch = false;           // start the filled line (the installed reporter, for real)
  DWORD buffer = 1024;           // the debugger-launch buffer, in characters
  bool announce_launch = false;  // say on standard error, just before, that the reporter starts for real
};

// The switch a copy is started with; main() hands such a run to
// RunAsCrashingCopy() before anything else.
constexpr wchar_t kCrashingCopySwitch[] = L"--crash-as-copy";

// The program a module's line starts: its first word, quoted or not. Empty
// for a line such as "" -pid=%ld, which names none.
std::wstring ProgramOfLine(const std::wstring& line);

// Copies this program under `image` into a folder of its own under the
// temporary directory (see WorkFolder), starts the copy under the debugging API, stops it at
// its real first-chance access violation, plays WER's host for it, then ends
// the copy and removes it (the dump stays). The host's lines go to
// `transcript`, and so do the lines a started reporter writes. Registers
// nothing and changes no setting. It loads the module and runs what the
// module chooses: it belongs in the worker (worker.h), never in a process
// with more rights than the user's.
Findings Simulate(const SimulateOptions& options, std::vector<std::wstring>& transcript);

// What a played crash shows, judged: the claim, the dump, the line and,
// with options.launch, the reporter's start. Pure over `result`.
Findings JudgeSimulation(const SimulateOptions& options, const host_play::HostPlayResult& result,
                         const std::vector<std::wstring>& transcript);

// Empty when `image` is a plain program file name (no folder, no drive, no
// wildcard or control character, ending in .exe); the complaint otherwise.
std::wstring ImageNameProblem(const std::wstring& image);

// The copy's part: a "setup.exe" holds the installer mutex as the suite's
// installer does; then it writes through a null pointer. Does not return.
[[noreturn]] void RunAsCrashingCopy();

}  // namespace lumora::doctor
