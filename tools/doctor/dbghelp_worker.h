// The module's choice of dbghelp.dll, made where it may load what it
// chooses. Making it loads each candidate, and the installation's copy is
// whatever its folder holds: a doctor that runs elevated or as SYSTEM makes
// the choice in a worker (worker.h) with the user's rights, and reads the
// choice back as data. An unelevated doctor has nothing to lose to its own
// user, and makes it itself.
//
// The worker answers with one JSON object on its standard output:
//   {"copy": "installation"|"system"|"none", "path": …,
//    "installation_copy": {"path": …, "state": …, "error": N},
//    "system_copy": {…}}
// with each state one of "not-tried", "no-directory", "does-not-load",
// "lacks-export", "usable".
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/worker.h"
#include "dump/dbghelp_choice.h"
#include "install/installation_root.h"

namespace lumora::doctor {

// The switch of that worker, followed by the installation's directory
// (empty for none).
constexpr wchar_t kDbghelpWorkerSwitch[] = L"--choose-dbghelp-as-worker";

// The choice for WER's host with the installation found at `installation`
// (found by the doctor, with its own rights, as the host would find it): in
// this process or in a worker, as MakeWorkerToken() decides. False, with
// `problem` naming what failed, when the worker could not make it or answer
// for it; `choice` is then untouched.
bool ChooseDbgHelpAsUser(const InstallationDirectoryFinding& installation, DbgHelpChoice& choice,
                         std::wstring& problem);

// The worker run itself, the program and token spelled out.
bool AskWorkerForDbgHelpChoice(const WorkerRun& run, const WorkerToken& token,
                               const InstallationDirectoryFinding& installation, DbgHelpChoice& choice,
                               std::wstring& problem);

// The worker's side: `words` are kDbghelpWorkerSwitch and the directory.
// 0 when the answer was written, 2 for words it cannot read.
int RunAsDbghelpWorker(const std::vector<std::wstring>& words);

// The answer's two directions. Decode takes the installation the doctor
// gave the worker, and refuses (false, `problem` set) anything but an object
// of the form above that names the copies of that installation and of the
// system library directory, and whose copy agrees with their states.
std::string EncodeDbgHelpChoice(const DbgHelpChoice& choice);
bool DecodeDbgHelpChoice(const std::string& answer, const InstallationDirectoryFinding& installation,
                         DbgHelpChoice& choice, std::wstring& problem);

}  // namespace lumora::doctor
