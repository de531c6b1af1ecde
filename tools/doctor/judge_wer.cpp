#include <windows.h>

#include "doctor/judges.h"

#include "callbacks/crash_ownership.h"
#include "common/text.h"
#include "doctor/advice.h"

namespace lumora::doctor {

namespace {

Finding DisabledLine(const WerFacts& facts) {
  std::vector<std::wstring> disabled;
  std::vector<std::wstring> enable;
  for (const WerSwitchValue& value : facts.switches) {
    if (!value.present || value.type != REG_DWORD || value.number == 0) continue;
    disabled.push_back(value.place.name + L"\\" + value.key + L"\\Disabled = " + std::to_wstring(value.number));
    enable.push_back(value.policy ? L"a policy value, set by Group Policy: ask the machine's administrator, or " +
                                        RegCommand(L"delete", value.place, value.key, L"Disabled")
                                  : RegCommand(L"add", value.place, value.key, L"Disabled", L"/t REG_DWORD /d 0"));
  }
  return disabled.empty() ? Line(Check::kWerDisabled, Status::kOk, L"no Disabled value is set")
                          : Line(Check::kWerDisabled, Status::kFail, L"WER is switched off: " + Joined(disabled, L"; "),
                                 L"switch it on again: " + Joined(enable, L" && "));
}

Finding ExcludedLine(const WerFacts& facts) {
  std::vector<std::wstring> excluded;
  std::vector<std::wstring> include;
  for (const WerExclusion& exclusion : facts.exclusions) {
    for (const wchar_t* image : SuiteImageNames) {
      if (!EqualsIgnoringAsciiCase(exclusion.name, image)) continue;
      const std::wstring key = exclusion.key + L"\\ExcludedApplications";
      excluded.push_back(exclusion.name + L" under " + exclusion.place.name + L"\\" + key);
      include.push_back(RegCommand(L"delete", exclusion.place, key, exclusion.name));
    }
  }
  return excluded.empty() ? Line(Check::kWerExcluded, Status::kOk, L"none of the suite's images is excluded")
                          : Line(Check::kWerExcluded, Status::kFail, L"excluded from WER: " + Joined(excluded, L"; "),
                                 L"WER does not report crashes of an excluded image; delete the values: " +
                                     Joined(include, L" && "));
}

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
    case ServiceAnswer::kDisabled:
      return Line(Check::kWerService, Status::kFail, L"the WerSvc service is disabled",
                  L"from an elevated prompt: sc config WerSvc start= demand");
    default:
      return Line(Check::kWerService, Status::kOk, L"the WerSvc service is installed and not disabled");
  }
  line.error = error;
  return line;
}

}  // namespace

Findings JudgeWer(const WerFacts& facts) { return {DisabledLine(facts), ExcludedLine(facts), ServiceLine(facts)}; }

}  // namespace lumora::doctor
