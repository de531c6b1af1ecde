#include <windows.h>

#include "doctor/settings_report.h"

#include <vector>

#include "doctor/finding.h"
#include "doctor/report.h"
#include "doctor/settings_file.h"
#include "host_play/output_line.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

std::wstring JoinedProblems(const std::vector<std::wstring>& problems) {
  std::wstring text;
  for (const std::wstring& problem : problems) text += (text.empty() ? L"" : L"; ") + problem;
  return text;
}

// The line about the file itself.
Finding FileLine(const std::wstring& path, bool read, const SavedSettings& settings,
                 const std::vector<std::wstring>& problems) {
  if (!read) {
    return Line(L"settings.file", Status::kFail, JoinedProblems(problems) + L": nothing was judged",
                L"on the customer's machine: lumorawer-doctor --save-settings lumora-settings.json, and send that "
                L"file");
  }
  const std::wstring source =
      path + L": saved by lumorawer-doctor " +
      (settings.machine.doctor_version.empty() ? std::wstring(L"(version unknown)") : settings.machine.doctor_version) +
      L" on " + (settings.machine.computer.empty() ? std::wstring(L"an unnamed computer") : settings.machine.computer);
  if (problems.empty()) return Line(L"settings.file", Status::kOk, source);
  return Line(L"settings.file", Status::kWarn, source + L"; " + JoinedProblems(problems),
              L"the entries left out were not judged: on the customer's machine, save the settings again with "
              L"lumorawer-doctor --save-settings lumora-settings.json");
}

Header HeaderOf(const std::wstring& path, const SavedSettings& settings) {
  Header header;
  header.version = LUMORA_VERSION_WIDE;
  header.build = settings.machine.build;
  header.windows_64 = settings.machine.windows_64;
  header.wow64 = settings.machine.wow64;
  header.user = settings.machine.user;
  header.elevated = settings.machine.elevated;
  header.settings_file = path;
  header.computer = settings.machine.computer;
  return header;
}

Findings JudgeSavedSettings(const SavedSettings& settings) {
  (void)settings;
  return {};
}

}  // namespace

int ReportSavedSettings(const std::wstring& path, bool json) {
  SavedSettings settings;
  std::vector<std::wstring> problems;
  const bool read = ReadSettingsFile(path, settings, problems);
  Findings findings = {FileLine(path, read, settings, problems)};
  if (read) {
    for (Finding& finding : JudgeSavedSettings(settings)) findings.push_back(std::move(finding));
  }
  const Header header = HeaderOf(path, settings);
  if (json) {
    host_play::WriteOutputLine(host_play::Widen(JsonReport(header, findings, std::wstring())));
  } else {
    for (const std::wstring& line : TextReport(header, findings, {}, std::wstring())) host_play::WriteOutputLine(line);
  }
  return ExitCodeOf(findings);
}

}  // namespace lumora::doctor
