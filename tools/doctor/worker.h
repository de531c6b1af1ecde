// The doctor's worker: the doctor started again as its own child, with a
// token that has no more rights than the user's unelevated programs (see
// worker_token.h), to run what the doctor must not run itself. --simulate
// loads the module, which loads the dbghelp.dll it chooses and starts the
// reporter its line names; all of that is the worker's, and so is the
// module's choice of dbghelp.dll (dbghelp_worker.h). The doctor's own
// process then loads nothing but its own image and the system's DLLs.
//
// The worker answers with one JSON object on its standard output:
//   {"findings": [{"check": "simulate.…", "status": "ok"|"warn"|"FAIL",
//                  "finding": …, "advice": …, "path": …, "error": N}, …],
//    "transcript": ["…", …]}
// The doctor reads it as what it is, text from a process of that user: its
// size is bounded, its wait is bounded, and anything else than such an
// object is reported as the worker's failure, never taken as a finding.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/finding.h"
#include "doctor/simulate.h"
#include "doctor/worker_token.h"

namespace lumora::doctor {

// The switch the worker is started with; the doctor hands such a run to
// RunAsWorker() before anything else.
constexpr wchar_t kWorkerSwitch[] = L"--simulate-as-worker";

// Words that come before the worker's switch on its command line, for a
// program that hands the rest to RunDoctor() after reading them itself.
void SetWorkerLauncherWords(const std::vector<std::wstring>& words);

// --simulate in a worker; its findings and host transcript, or one
// "simulate.worker" FAIL that names what failed.
Findings SimulateInWorker(const SimulateOptions& options, std::vector<std::wstring>& transcript);

// One worker run, the parts SimulateInWorker chooses spelled out.
struct WorkerRun {
  std::wstring program;             // full path of the image to start
  std::vector<std::wstring> words;  // its arguments
  DWORD timeout_ms = 180000;        // the crash, the dump and a started reporter's two waits fit in it
  size_t answer_limit = 4 * 1024 * 1024;
};
Findings RunWorker(const WorkerRun& run, const WorkerToken& token, std::vector<std::wstring>& transcript);

// A run of this program as a worker: its own path (empty when it cannot be
// had) and the launcher's words, then `words`.
WorkerRun WorkerRunFor(const std::vector<std::wstring>& words);

// What a worker wrote, unread: RunWorker's first half, for a worker of
// another kind of answer. `problem` is empty when it ended by itself within
// the bounds; `error` is the failed call's, where one failed.
struct WorkerAnswer {
  std::string bytes;
  std::wstring problem;
  DWORD error = 0;
  DWORD process_id = 0;
  DWORD exit_code = 0;
};
WorkerAnswer AskWorker(const WorkerRun& run, const WorkerToken& token);

// "the worker (process N, exit code 0x...) gave no answer the doctor reads:
// <problem>".
std::wstring UnreadAnswer(const WorkerAnswer& answer, const std::wstring& problem);

// The worker's side: `words` start with kWorkerSwitch. Writes its answer to
// standard output; 0 when it did, 2 for words it cannot read.
int RunAsWorker(const std::vector<std::wstring>& words);

// The worker's side of the answer: the standard output, kept for the answer
// alone (what runs in the worker writes to the error stream instead), and
// the answer written there; 0 when all of it was.
HANDLE TakeAnswerHandle();
int WriteAnswer(HANDLE answer, const std::string& bytes);

// The answer's two directions. Decode is false, with `problem` set, for
// anything but an object of the form above (check names outside
// "simulate." included).
std::string EncodeWorkerAnswer(const Findings& findings, const std::vector<std::wstring>& transcript);
bool DecodeWorkerAnswer(const std::string& answer, Findings& findings, std::vector<std::wstring>& transcript,
                        std::wstring& problem);

}  // namespace lumora::doctor
