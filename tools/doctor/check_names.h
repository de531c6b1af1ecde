// Every line the doctor can report, named once. Support scripts key on these
// names, and the verdict takes the first FAIL in the order a crash meets the
// checks, which is the order of this table.
#pragma once

#include <windows.h>

#include <cstddef>

namespace lumora::doctor {

enum class Check {
  kSettingsFile,  // --settings-from: the saved file itself, before anything it holds
  kWerDisabled,
  kWerService,
  kWerExcluded,
  kRegistrationMachine,
  kRegistrationUser,
  kModule,
  kSimulateClaim,
  kDumpTemp,
  kInstallDbghelp,
  kDumpSpace,
  kSimulateDump,
  kInstallReporter,
  kSimulateLine,
  kSimulateLaunch,
  // The doctor's own step: a machine's fault that kept it from simulating
  // is named first.
  kSimulateCrash,
  // The worker that runs the simulation with the user's rights could not
  // run it or answer for it.
  kSimulateWorker,
  // Lines that never decide the verdict by a stage of their own.
  kInstallModule,
  kRegistrationStale,
  kInstallDirectory,
  kInstallWritable,
  kInstallPerUser,
  kDumpPolicy,
  kSimulateCleanup,
};

struct CheckEntry {
  Check check;
  const wchar_t* name;     // "registration.machine"
  const wchar_t* outcome;  // what its FAIL means for the crash; null where a FAIL is only "fails at"
};

// In the order of the enumeration: the verdict order first.
extern const CheckEntry kChecks[24];

// "registration.machine"; never null.
const wchar_t* CheckName(Check check);

}  // namespace lumora::doctor
