/*
 * Turns a settings file saved on another machine into a report made here. ReportSavedSettings
 * reads the file and puts the line about the file first; JudgeSavedSettings then rebuilds facts
 * from the saved keys and hands them to the judges of registration, WER and dump policy. Questions
 * about that machine's files or processes become "not checked here" lines. AimAtThatMachine goes
 * over the judged findings last, dropping their paths and rewording the advice of warnings and
 * failures for the other machine.
 */
#include <windows.h>

#include "doctor/settings_report.h"

#include <vector>

#include "common/text.h"
#include "doctor/finding.h"
#include "doctor/judges.h"
#include "doctor/report.h"
#include "doctor/saved_facts.h"
#include "doctor/settings_file.h"
#include "host_play/output_line.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

// The customer's part: the doctor there, as the user whose crashes are in
// question (it reads that account's HKCU), saves the file.
const Command kSaveThere = {L"lumorawer-doctor --save-settings lumora-settings.json", false, {}};

// The line about the file itself.
Finding FileLine(const std::wstring& path, bool read, const SavedSettings& settings,
                 const std::vector<std::wstring>& problems) {
  // Nothing is judged after a failed read, so this FAIL is then the report's only finding and must
  // carry all the reasons itself.
  if (!read) {
    Finding line = Line(Check::kSettingsFile, Status::kFail, Joined(problems, L"; ") + L": nothing was judged",
                        L"on the machine the settings come from, save them again and send that file");
    line.commands = {kSaveThere};
    return line;
  }
  const std::wstring source =
      path + L": saved by lumorawer-doctor " +
      (settings.machine.doctor_version.empty() ? std::wstring(L"(version unknown)") : settings.machine.doctor_version) +
      L" on " + (settings.machine.computer.empty() ? std::wstring(L"an unnamed computer") : settings.machine.computer);
  if (problems.empty()) return Line(Check::kSettingsFile, Status::kOk, source);
  // Something is missing: entries the reader left out, or absent keys that ReportSavedSettings
  // added to `problems` beforehand. The rest is still judged, hence a warning and not a failure.
  Finding line = Line(Check::kSettingsFile, Status::kWarn, source + L"; " + Joined(problems, L"; "),
                      L"the entries left out were not judged: on the machine the settings come from, save them "
                      L"again and send that file");
  line.commands = {kSaveThere};
  return line;
}

// Only the version is this doctor's own; the machine's details come from the file. This also runs
// after a failed read, when a field the reader did not set keeps its default, such as build 0 for
// unknown.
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

// What a person does on the machine the settings come from, for a line
// whose fix would name a path of that machine: the doctor there reads the
// machine itself and names the exact command. Text from the file never
// becomes a command.
constexpr wchar_t kRunThere[] =
    L"on the machine the settings come from, run the doctor in its folder as the user whose crashes are in "
    L"question: it reads that machine itself and names the exact command";

// Lines whose advice is built from the doctor's own names only (WER's
// switches, the suite's image names, the policy values), aimed at that
// machine; every other line's advice is kRunThere.
bool AdviceIsOurs(const std::wstring& check) {
  // Findings carry their check as text, so names are compared. A check not listed gets kRunThere.
  // Add one only if neither its advice nor its commands can hold text from the file, since
  // AimAtThatMachine keeps both.
  for (const Check own : {Check::kWerDisabled, Check::kWerExcluded, Check::kWerService, Check::kDumpPolicy}) {
    if (check == CheckName(own)) return true;
  }
  return false;
}

// AimAtThatMachine does not reword lines of this status, so `what` must itself make clear that it
// speaks of the other machine.
Finding NotCheckedHere(Check check, const std::wstring& what) {
  return Line(check, Status::kNotChecked, L"not checked here: " + what);
}

// The registered lumorawer.dll the registry lines judge: the one under a
// saved InstallRoot, else the first listed.
std::wstring SavedModule(const SavedSettings& settings) {
  // The order of SavedRoots decides between several matches. A root C:\Suite matches a registered
  // c:\suite\LUMORA6\lumorawer.dll, and the answer is the registered spelling. Empty when nothing
  // is registered, a case the callers word separately.
  const std::vector<std::wstring> registered = SavedModules(settings);
  for (const ImportedRoot& root : SavedRoots(settings)) {
    for (const std::wstring& name : registered) {
      if (EqualsIgnoringAsciiCase(name, root.text + L"\\lumora6\\lumorawer.dll")) return name;
    }
  }
  return registered.empty() ? std::wstring() : registered.front();
}

// install.directory: the roots as saved; only a value the module cannot take
// as a folder (not text, a REG_EXPAND_SZ with %-references) or none at all
// is judged here, whether a folder exists is a question for that machine.
Finding DirectoryLine(const SavedSettings& settings) {
  // Each root lands in one list, by the first test it meets: type, unexpanded %, empty text. One
  // usable root is enough to avoid the warning; the unusable ones are then still listed after it.
  std::vector<std::wstring> usable;
  std::vector<std::wstring> unusable;
  for (const ImportedRoot& root : SavedRoots(settings)) {
    if (root.type != REG_SZ && root.type != REG_EXPAND_SZ) {
      unusable.push_back(root.where + L" is " + TypeName(root.type) + L", not text");
    } else if (root.type == REG_EXPAND_SZ && root.text.find(L'%') != std::wstring::npos) {
      // For example, %ProgramFiles%\Suite stays literally that. A % in a REG_SZ is let through,
      // because that type promises no expansion and % is legal in a folder name.
      unusable.push_back(root.where + L" is a REG_EXPAND_SZ with " + root.text +
                         L" unexpanded: the module reads it as written");
    } else if (root.text.empty()) {
      unusable.push_back(root.where + L" is empty");
    } else {
      usable.push_back(root.where + L" names " + root.text);
    }
  }
  if (usable.empty()) {
    return Line(
        Check::kInstallDirectory, Status::kWarn,
        L"no installation directory: " +
            (unusable.empty() ? std::wstring(L"InstallRoot and LocationRoot are not set") : Joined(unusable, L"; ")) +
            L"; the dump is written with the system's dbghelp.dll",
        kRunThere);
  }
  std::vector<std::wstring> all = usable;
  all.insert(all.end(), unusable.begin(), unusable.end());
  return NotCheckedHere(Check::kInstallDirectory,
                        Joined(all, L"; ") + L"; whether the folder holds lumora6 is a question for that machine");
}

Findings FilesAndProcesses(const SavedSettings& settings, const std::wstring& dll) {
  std::vector<std::wstring> per_user;
  for (const ImportedRoot& root : SavedRoots(settings)) {
    // Depends on the wording SavedRoots gives `where`: without " in HKCU" in it, the per-user line
    // below would say that none is set.
    if (root.where.find(L" in HKCU") != std::wstring::npos) per_user.push_back(root.where);
  }
  std::wstring temp =
      settings.machine.temp_directory.empty() ? std::wstring(L"unknown") : settings.machine.temp_directory;
  // Null when the file lacks the key; then only the saving doctor's own directory is shown. TMP
  // comes before TEMP, as in Windows' own search for a temporary directory.
  const SavedKey* environment = settings.Find(L"HKCU", L"", L"Environment");
  for (const wchar_t* name : {L"TMP", L"TEMP"}) {
    const SavedValue* value = environment != nullptr ? environment->Find(name) : nullptr;
    if (value != nullptr) temp += std::wstring(L"; HKCU\\Environment\\") + name + L" = " + value->Text();
  }
  return {
      NotCheckedHere(Check::kInstallWritable, L"who may write the installation folder is a question for that machine"),
      NotCheckedHere(Check::kInstallPerUser, L"whether WER's host there trusts per-user settings follows its token" +
                                                 (per_user.empty() ? std::wstring(L"; none is set per user")
                                                                   : L"; set per user: " + Joined(per_user, L", "))),
      NotCheckedHere(
          Check::kInstallReporter,
          L"the reporter beside " + (dll.empty() ? std::wstring(L"the module") : dll) + L" is a file of that machine"),
      NotCheckedHere(Check::kInstallDbghelp, L"the dbghelp.dll the module loads is a file of that machine"),
      NotCheckedHere(Check::kDumpTemp, L"the saving doctor's temporary directory: " + temp),
  };
}

Findings JudgeSavedSettings(const SavedSettings& settings) {
  // Chosen once, so that the module, registration and reporter lines speak of the same DLL even
  // when several are registered.
  const std::wstring dll = SavedModule(settings);
  Findings findings;
  auto add = [&findings](Findings more) {
    for (Finding& finding : more) findings.push_back(std::move(finding));
  };
  findings.push_back(dll.empty()
                         ? NotCheckedHere(Check::kInstallModule,
                                          L"the saved settings register no lumorawer.dll; which file the "
                                          L"installation holds is a question for that machine")
                         : Line(Check::kInstallModule, Status::kOk, dll + L" (registered in the saved settings)"));
  findings.push_back(NotCheckedHere(Check::kModule, L"the module is a file of that machine"));
  add(JudgeRegistration(SavedRegistrationFacts(settings, dll)));
  add(JudgeWer(SavedWerFacts(settings)));
  findings.push_back(DirectoryLine(settings));
  // Only the policy is filled from the saved settings. The other fields keep their defaults and
  // describe no machine, so the loop below drops every finding of JudgeDump but the policy's.
  DumpFacts dump;
  dump.policy = SavedDumpPolicy(settings);
  for (Finding& finding : JudgeDump(dump)) {
    if (finding.check == CheckName(Check::kDumpPolicy)) findings.push_back(std::move(finding));
  }
  add(FilesAndProcesses(settings, dll));
  // Must stay last: a finding added after it would keep its path, and advice worded as if for this
  // machine.
  AimAtThatMachine(findings);
  return findings;
}

}  // namespace

// Works in place and is meant to run once: a second pass would prefix the advice of an
// AdviceIsOurs line again.
void AimAtThatMachine(Findings& findings) {
  for (Finding& finding : findings) {
    // Done before the status test, so that OK and unchecked lines lose their path too.
    finding.path.clear();  // a path of that machine, not of this one
    if (finding.status == Status::kOk || finding.status == Status::kNotChecked || finding.advice.empty()) continue;
    if (AdviceIsOurs(finding.check)) {
      finding.advice = L"on the machine the settings come from: " + finding.advice;
    } else {
      // Advice and commands are replaced together, since either could name a path taken from the
      // file.
      finding.advice = kRunThere;
      finding.commands = {Command{L"lumorawer-doctor", false, {}}};
    }
  }
}

int ReportSavedSettings(const std::wstring& path, bool json) {
  SavedSettings settings;
  std::vector<std::wstring> problems;
  const bool read = ReadSettingsFile(path, settings, problems);
  const std::vector<std::wstring> absent = read ? KeysNotInTheFile(settings) : std::vector<std::wstring>();
  // Must come before FileLine, which picks its status from `problems`: an absent key turns an
  // otherwise complete file from OK to a warning.
  if (!absent.empty())
    problems.push_back(L"not in the file, so read as keys that do not exist: " + Joined(absent, L", "));
  Findings findings = {FileLine(path, read, settings, problems)};
  if (read) {
    for (Finding& finding : JudgeSavedSettings(settings)) findings.push_back(std::move(finding));
  }
  const Header header = HeaderOf(path, settings);
  if (json) {
    host_play::WriteOutputLine(host_play::Widen(JsonReport(header, findings, {}, std::wstring())));
  } else {
    for (const std::wstring& line : TextReport(header, findings, {}, std::wstring())) host_play::WriteOutputLine(line);
  }
  // The file's own line is among the findings, so a file that could not be read counts here as
  // well.
  return ExitCodeOf(findings);
}

}  // namespace lumora::doctor
