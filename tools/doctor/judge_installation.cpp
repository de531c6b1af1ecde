#include <windows.h>

#include "doctor/judges.h"

#include "common/registry.h"
#include "common/text.h"
#include "doctor/advice.h"
#include "doctor/finding.h"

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

// InstallRoot written by the installer's rule: the folder that holds
// lumora6, where the DLL judged sits in one.
void AddSetRoot(Finding& line, const DirectoryFacts& facts) {
  const std::wstring root = RootHolding(facts.dll);
  if (root.empty() || facts.imported) {
    line.advice = L"set InstallRoot under HKLM\\" + std::wstring(kSuiteKey) +
                  L" to the folder that holds lumora6, or repair the suite's installation";
    AddRepair(line);
    return;
  }
  line.advice = L"point InstallRoot at the folder that holds lumora6, from an elevated prompt";
  AddRegAdd(line, facts.machine, kSuiteKey, kInstallRootValue, L"REG_SZ", root, true);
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
                 L", which does not exist; the dump is written with the system's dbghelp.dll");
    AddSetRoot(line, facts);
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
  Finding made =
      Line(Check::kInstallDirectory, Status::kWarn, why + L"; the dump is written with the system's dbghelp.dll");
  AddSetRoot(made, facts);
  made.path = line.path;
  made.value_type = line.value_type;
  return made;
}

// The write entries of each account taken away and its reading given back,
// the inherited entries first made the folder's own.
void AddWritableFix(Finding& line, const WritableFacts& facts) {
  line.advice = L"install the suite under Program Files, or let only Administrators and SYSTEM write the folder";
  bool safe = SafeOnCommandLine(facts.folder);
  for (const std::wstring& writer : facts.writers)
    safe = safe && SafeOnCommandLine(writer) && writer != L"an unknown account";
  if (!safe) {
    line.advice += L": open the folder's Properties, Security, and take the write permissions of " +
                   Joined(facts.writers, L", ") + L" away there";
    return;
  }
  const std::wstring folder = Quoted(facts.folder);
  AddCommand(line, L"icacls " + folder + L" /inheritance:d", true);
  for (const std::wstring& writer : facts.writers) {
    AddCommand(line, L"icacls " + folder + L" /remove:g " + Quoted(writer), true);
    AddCommand(line, L"icacls " + folder + L" /grant " + Quoted(writer + L":(OI)(CI)RX"), true);
  }
}

Finding WritableLine(const WritableFacts& facts) {
  const std::wstring& folder = facts.folder;
  Finding line;
  if (facts.error != ERROR_SUCCESS) {
    line = Line(Check::kInstallWritable, Status::kWarn,
                L"the access list of " + folder + L" cannot be read (" + Win32ErrorText(facts.error) + L")",
                L"look at the folder's access list");
    if (SafeOnCommandLine(folder)) AddCommand(line, L"icacls " + Quoted(folder), true);
    line.error = facts.error;
  } else if (!facts.writers.empty()) {
    line = Line(Check::kInstallWritable, Status::kWarn,
                folder + L" can be written by " + Joined(facts.writers, L", ") +
                    L", not only by administrators: they choose the dbghelp.dll and the reporter the module uses");
    AddWritableFix(line, facts);
  } else {
    line = Line(Check::kInstallWritable, Status::kOk, folder + L" can be written by administrators only");
  }
  line.path = folder;
  return line;
}

// Per-user values that would choose code (InstallRoot, LocationRoot) are
// ignored in a host with more rights than the user's desktop. Where the
// machine's values give the installation, the per-user ones can go; a
// per-user path is never copied into HKLM (it is the user's to choose, not
// the machine's).
Finding PerUserLine(const PerUserFacts& facts) {
  const std::wstring reason = PerUserTrustReason(facts.trust);
  if (facts.trust == PerUserTrust::kTrusted) return Line(Check::kInstallPerUser, Status::kOk, reason);
  if (facts.set_per_user.empty())
    return Line(Check::kInstallPerUser, Status::kOk,
                reason + L"; no such value is set per user, so this changes nothing");
  Finding line = Line(Check::kInstallPerUser, Status::kWarn,
                      reason + L"; so " + Joined(facts.set_per_user, L" and ") + L" under HKCU\\" + kSuiteKey +
                          L" are ignored and HKLM's count");
  if (!facts.machine_has_installation) {
    line.advice = L"record the installation under HKLM: repair the suite's installation from an elevated prompt";
    AddRepair(line);
    return line;
  }
  line.advice = L"HKLM already records the installation: the per-user values can go (as the user)";
  const RegistryPlace user = {L"HKCU", L"HKCU", L""};
  for (const std::wstring& setting : facts.set_per_user)
    AddRegDelete(line, user, setting == kInstallRootValue ? kSuiteKey : kUninstallKey, setting, false);
  return line;
}

}  // namespace

std::wstring WritableFolder(const InstallationDirectoryFinding& found, bool found_is_folder,
                            const std::wstring& dll_path) {
  return found.directory.empty() || !found_is_folder ? DirectoryOf(dll_path) : found.directory;
}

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
