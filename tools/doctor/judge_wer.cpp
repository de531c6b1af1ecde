/*
 * Judges whether Windows Error Reporting itself is kept from reporting the suite's crashes: by a
 * Disabled value, by an exclusion of one of the suite's images, or by a disabled WerSvc service.
 * JudgeWer returns one finding for each, and the three judges share nothing but the facts. The
 * first two collect what stands in the way, report kOk if that is nothing, and otherwise add one
 * command per value found.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "callbacks/crash_ownership.h"
#include "common/text.h"
#include "doctor/advice.h"

namespace lumora::doctor {

namespace {

Finding DisabledLine(const WerFacts& facts) {
  std::vector<std::wstring> disabled;
  bool policy = false;
  for (const WerSwitchValue& value : facts.switches) {
    // Only a REG_DWORD other than 0 counts as switched off; a 0 or a value of another type is
    // passed over. The loop that adds the commands repeats this test, and the two must stay the
    // same, or the text and the commands would disagree.
    if (!value.present || value.type != REG_DWORD || value.number == 0) continue;
    disabled.push_back(value.place.name + L"\\" + value.key + L"\\Disabled = " + std::to_wstring(value.number));
    // One policy value among several is enough to choose the advice that mentions Group Policy.
    policy = policy || value.policy;
  }
  if (disabled.empty()) return Line(Check::kWerDisabled, Status::kOk, L"no Disabled value is set");
  Finding line = Line(Check::kWerDisabled, Status::kFail, L"WER is switched off: " + Joined(disabled, L"; "),
                      policy ? L"switch it on again; a policy value is set by Group Policy: ask the machine's "
                               L"administrator, or delete it"
                             : L"switch it on again");
  for (const WerSwitchValue& value : facts.switches) {
    if (!value.present || value.type != REG_DWORD || value.number == 0) continue;
    const bool machine = value.place.hive == L"HKLM";
    if (value.policy) {
      // A policy value is deleted, which leaves the policy unset. An ordinary value stays and
      // becomes 0, which the test above does not count as disabled.
      AddRegDelete(line, value.place, value.key, L"Disabled", machine);
    } else {
      AddRegAdd(line, value.place, value.key, L"Disabled", L"REG_DWORD", L"0", machine);
    }
  }
  return line;
}

Finding ExcludedLine(const WerFacts& facts) {
  std::vector<const WerExclusion*> excluded;
  std::vector<std::wstring> names;
  for (const WerExclusion& exclusion : facts.exclusions) {
    for (const wchar_t* image : SuiteImageNames) {
      // Matches the whole value name, so an entry that holds a path does not match a bare image
      // name. An image excluded in two places is collected twice and gets two delete commands.
      if (!EqualsIgnoringAsciiCase(exclusion.name, image)) continue;
      excluded.push_back(&exclusion);
      names.push_back(exclusion.name + L" under " + exclusion.place.name + L"\\" + exclusion.key +
                      L"\\ExcludedApplications");
    }
  }
  if (excluded.empty()) return Line(Check::kWerExcluded, Status::kOk, L"none of the suite's images is excluded");
  Finding line = Line(Check::kWerExcluded, Status::kFail, L"excluded from WER: " + Joined(names, L"; "),
                      L"WER does not report crashes of an excluded image; delete the values");
  for (const WerExclusion* exclusion : excluded) {
    AddRegDelete(line, exclusion->place, exclusion->key + L"\\ExcludedApplications", exclusion->name,
                 exclusion->place.hive == L"HKLM");
  }
  return line;
}

// The answers that leave the service unchecked break out of the switch to have their error code
// recorded at the end. The disabled and good answers return directly, without one.
Finding ServiceLine(const WerFacts& facts) {
  const std::wstring look = L"look at the Windows Error Reporting Service in services.msc";
  const DWORD error = facts.service_error;
  Finding line;
  switch (facts.service) {
    case ServiceAnswer::kNoManager:
      line = Line(
          Check::kWerService, Status::kWarn,
          L"the service manager cannot be asked (" + Win32ErrorText(error) + L"): the WerSvc service was not checked",
          look);
      break;
    case ServiceAnswer::kNotOpened:
      line = Line(Check::kWerService, Status::kWarn,
                  error == ERROR_SERVICE_DOES_NOT_EXIST
                      ? std::wstring(L"no WerSvc service on this system (as under an emulator): not checked")
                      : L"the WerSvc service cannot be opened (" + Win32ErrorText(error) + L"): not checked",
                  look);
      break;
    case ServiceAnswer::kConfigUnreadable:
      line = Line(Check::kWerService, Status::kWarn,
                  L"the WerSvc configuration cannot be read (" + Win32ErrorText(error) + L"): not checked", look);
      break;
    case ServiceAnswer::kDisabled: {
      Finding disabled = Line(Check::kWerService, Status::kFail, L"the WerSvc service is disabled",
                              L"let it start on demand again, from an elevated prompt");
      // The space after the equals sign belongs to the syntax of sc, which expects the option and
      // its value as separate arguments.
      AddCommand(disabled, L"sc config WerSvc start= demand", true);
      return disabled;
    }
    default:
      // Says nothing about whether the service is running, since one that starts on demand may
      // well be stopped. An answer added to ServiceAnswer without its own case would also end up
      // here as kOk.
      return Line(Check::kWerService, Status::kOk, L"the WerSvc service is installed and not disabled");
  }
  line.error = error;
  return line;
}

}  // namespace

Findings JudgeWer(const WerFacts& facts) { return {DisabledLine(facts), ExcludedLine(facts), ServiceLine(facts)}; }

}  // namespace lumora::doctor
