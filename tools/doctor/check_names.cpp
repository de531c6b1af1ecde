/*
 * Holds the table that gives each check its public name and the meaning of its failure, and looks
 * names up in it. CheckName uses the enumeration's value as the index and does not search, so the
 * table and the enumeration must keep the same order.
 */
#include <windows.h>

#include "doctor/check_names.h"

namespace lumora::doctor {

// A check added to the enumeration needs a row at the same position and a larger count here and in
// the header. With fewer rows than the count, the rest would be zeroed and CheckName would return
// null for them. The last seven rows have no outcome text.
const CheckEntry kChecks[24] = {
    {Check::kSettingsFile, L"settings.file", L"the saved settings cannot be judged (settings.file)"},
    {Check::kWerDisabled, L"wer.disabled", L"WER is switched off (wer.disabled)"},
    {Check::kWerService, L"wer.service", L"WER's service is disabled (wer.service)"},
    {Check::kWerExcluded, L"wer.excluded", L"WER does not report it (wer.excluded)"},
    {Check::kRegistrationMachine, L"registration.machine", L"WER never calls the module (not registered)"},
    {Check::kRegistrationUser, L"registration.user", L"WER never calls the module (not registered)"},
    {Check::kModule, L"module", L"WER cannot use the module (module)"},
    {Check::kSimulateClaim, L"simulate.claim", L"the module does not claim it (simulate.claim)"},
    {Check::kDumpTemp, L"dump.temp", L"no dump is written (dump.temp)"},
    {Check::kInstallDbghelp, L"install.dbghelp", L"no dump is written (install.dbghelp)"},
    {Check::kDumpSpace, L"dump.space", L"the full dump does not fit (dump.space)"},
    {Check::kSimulateDump, L"simulate.dump", L"no dump is written (simulate.dump)"},
    {Check::kInstallReporter, L"install.reporter", L"the reporter does not start (install.reporter)"},
    {Check::kSimulateLine, L"simulate.line", L"the reporter does not start (simulate.line)"},
    {Check::kSimulateLaunch, L"simulate.launch", L"the reporter does not start (simulate.launch)"},
    {Check::kSimulateCrash, L"simulate.crash", L"the simulated crash could not be made (simulate.crash)"},
    {Check::kSimulateWorker, L"simulate.worker", L"the simulation could not be run (simulate.worker)"},
    {Check::kInstallModule, L"install.module", nullptr},
    {Check::kRegistrationStale, L"registration.stale", nullptr},
    {Check::kInstallDirectory, L"install.directory", nullptr},
    {Check::kInstallWritable, L"install.writable", nullptr},
    {Check::kInstallPerUser, L"install.per-user", nullptr},
    {Check::kDumpPolicy, L"dump.policy", nullptr},
    {Check::kSimulateCleanup, L"simulate.cleanup", nullptr},
};

const wchar_t* CheckName(Check check) {
  // Example: kWerService has the value 2 and gives "wer.service". A value of 24 or more, or a
  // negative one turned into a huge size_t, gives "unknown".
  const size_t index = static_cast<size_t>(check);
  return index < sizeof(kChecks) / sizeof(kChecks[0]) ? kChecks[index].name : L"unknown";
}

}  // namespace lumora::doctor
