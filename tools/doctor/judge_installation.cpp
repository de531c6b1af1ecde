#include <windows.h>

#include "doctor/judges.h"

#include "common/registry.h"
#include "common/text.h"
#include "doctor/advice.h"

namespace lumora::doctor {

namespace {

// The suggestion for InstallRoot: the folder that holds the checked DLL's
// lumora6, when it sits in one.
std::wstring RootHolding(const std::wstring& dll_path) {
  const std::wstring program = DirectoryOf(dll_path);
  return EqualsIgnoringAsciiCase(FileNameOf(program), L"lumora6") ? DirectoryOf(program) : std::wstring();
}

// What keeps a value from naming a folder as written: it is not text, or
// holds %-references, which the module does not expand. Empty otherwise.
// The value's type goes with the line.
std::wstring TextProblem(const std::wstring& where, DWORD type, const std::wstring& text, Finding& line) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    line.value_type = TypeName(type);
    return where + L" is " + TypeName(type) + L", not text";
  }
  if (type == REG_EXPAND_SZ && text.find(L'%') != std::wstring::npos) {
    line.value_type = L"REG_EXPAND_SZ";
    return where + L" is a REG_EXPAND_SZ with " + text + L" unexpanded: the module reads it as written, not expanded";
  }
  return {};
}

std::wstring SetRoot(const DirectoryFacts& facts) {
  const std::wstring root = RootHolding(facts.dll);
  return root.empty()
             ? L"set InstallRoot under HKLM\\" + std::wstring(kSuiteKey) + L" to the folder that holds lumora6"
             : L"point InstallRoot at the folder that holds lumora6, from an elevated prompt: " +
                   RegCommand(L"add", facts.machine, kSuiteKey, L"InstallRoot", L"/t REG_SZ /d \"" + root + L"\"");
}

// Why the module's reads gave no folder, one clause per read.
std::wstring WhyNone(const DirectoryFacts& facts, Finding& line) {
  std::wstring why;
  for (const InstallationSettingRead& read : facts.found.reads) {
    const std::wstring where = InstallationSourceName(read.source);
    if (!read.key_opened || read.status == ERROR_FILE_NOT_FOUND) continue;
    if (read.status == ERROR_MORE_DATA) {
      why += L" " + where + L" holds more than the " + std::to_wstring(MAX_PATH) +
             L" characters the module reads, so it counts as not set;";
    } else if (read.status != ERROR_SUCCESS) {
      why += L" " + where + L" cannot be read (" + Win32ErrorText(static_cast<DWORD>(read.status)) + L");";
    } else if (const std::wstring problem = TextProblem(where, read.type, read.text, line); !problem.empty()) {
      why += L" " + problem + L";";
    } else if (read.text.empty()) {
      why += L" " + where + L" is empty;";
    } else {
      why += L" " + where + L" names " + read.text + L", which does not exist;";
      line.path = read.text;
    }
  }
  return why;
}

// Imported settings are only listed, in the order the module reads them,
// their paths never opened.
std::wstring WhyNoneImported(const DirectoryFacts& facts, Finding& line) {
  std::wstring why;
  for (const ImportedRoot& value : facts.imported_roots) {
    const std::wstring problem = TextProblem(value.where, value.type, value.text, line);
    why += L" " +
           (problem.empty() ? value.where + L" names " + value.text + L" (not opened: imported settings)" : problem) +
           L";";
  }
  return why;
}

Finding DirectoryLine(const DirectoryFacts& facts) {
  const InstallationDirectoryFinding& found = facts.found;
  if (!found.directory.empty()) {
    const std::wstring source = InstallationSourceName(found.source);
    if (facts.found_is_folder) {
      Finding line = Line(Check::kInstallDirectory, Status::kOk, found.directory + L" (from " + source + L")");
      line.path = found.directory;
      return line;
    }
    const std::wstring named = DirectoryOf(found.directory);
    Finding line =
        Line(Check::kInstallDirectory, Status::kWarn,
             source + L" names " + named +
                 (facts.named_is_folder ? L", a folder without lumora6" : L", which is a file, not a folder") +
                 L": the module takes " + found.directory +
                 L", which does not exist; the dump is written with the system's dbghelp.dll",
             SetRoot(facts));
    line.path = named;
    return line;
  }
  Finding line;
  std::wstring why = facts.imported ? WhyNoneImported(facts, line) : WhyNone(facts, line);
  if (why.empty()) {
    why = L"no installation directory: InstallRoot and LocationRoot are not set";
  } else {
    why.pop_back();
    why = L"no installation directory:" + why;
  }
  // The facts gathered on the way (path, value type) go with the line.
  Finding made = Line(Check::kInstallDirectory, Status::kWarn,
                      why + L"; the dump is written with the system's dbghelp.dll", SetRoot(facts));
  made.path = line.path;
  made.value_type = line.value_type;
  return made;
}

Finding WritableLine(const WritableFacts& facts) {
  const std::wstring& folder = facts.folder;
  Finding line;
  if (facts.error != ERROR_SUCCESS) {
    line = Line(Check::kInstallWritable, Status::kWarn,
                L"the access list of " + folder + L" cannot be read (" + Win32ErrorText(facts.error) + L")",
                L"check with: icacls \"" + folder + L"\"");
    line.error = facts.error;
  } else if (!facts.writers.empty()) {
    line = Line(Check::kInstallWritable, Status::kWarn,
                folder + L" can be written by " + Joined(facts.writers, L", ") +
                    L", not only by administrators: they choose the dbghelp.dll and the reporter the module uses",
                L"install the suite under Program Files, or let only Administrators and SYSTEM write the folder "
                L"(icacls \"" +
                    folder + L"\")");
  } else {
    line = Line(Check::kInstallWritable, Status::kOk, folder + L" can be written by administrators only");
  }
  line.path = folder;
  return line;
}

// Per-user values that would choose code (InstallRoot, LocationRoot) are
// ignored in a host with more rights than the user's desktop.
Finding PerUserLine(const PerUserFacts& facts) {
  const std::wstring reason = PerUserTrustReason(facts.trust);
  if (facts.trust == PerUserTrust::kTrusted) return Line(Check::kInstallPerUser, Status::kOk, reason);
  if (facts.set_per_user.empty())
    return Line(Check::kInstallPerUser, Status::kOk,
                reason + L"; no such value is set per user, so this changes nothing");
  return Line(Check::kInstallPerUser, Status::kWarn,
              reason + L"; so " + Joined(facts.set_per_user, L" and ") + L" under HKCU\\" + kSuiteKey +
                  L" are ignored and HKLM's count",
              L"record the installation under HKLM (the elevated installer does): " +
                  RegCommand(L"add", facts.machine, kSuiteKey, L"InstallRoot",
                             L"/t REG_SZ /d \"<the folder that holds lumora6>\""));
}

}  // namespace

Findings JudgeInstallation(const InstallationFacts& facts) {
  Findings findings;
  findings.push_back(DirectoryLine(facts.directory));
  if (!facts.imported) findings.push_back(WritableLine(facts.writable));
  findings.push_back(PerUserLine(facts.per_user));
  if (facts.imported) {
    findings.push_back(Line(Check::kInstallReporter, Status::kOk,
                            L"not checked: " + DirectoryOf(facts.reporter.dll) +
                                L" comes from the imported settings (a path there is not opened)"));
    findings.push_back(Line(Check::kInstallDbghelp, Status::kOk,
                            L"not checked: the installation directory comes from the imported settings"));
    return findings;
  }
  findings.push_back(JudgeReporter(facts.reporter));
  findings.push_back(JudgeDbghelp(facts.dbghelp));
  return findings;
}

}  // namespace lumora::doctor
