/*
 * Turns the findings into what the user gets: text lines, a JSON document, a one-sentence verdict
 * and an exit code. TextReport and JsonReport walk the same list in the same order and both take
 * their totals from CountOf and their sentence from Verdict, so the two forms agree. Header
 * supplies the setting: which system, which user, and whether the settings are this machine's,
 * imported or saved elsewhere. ThisMachine fills in the part that the running process can tell
 * about itself.
 */
#include <windows.h>

#include "doctor/report.h"

#include <nlohmann/json.hpp>

#include <set>

#include "callbacks/crash_ownership.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "host_play/output_line.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

// Longer text comes back uncut, so a column can be pushed out but loses nothing.
std::wstring Padded(std::wstring text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), L' ');
  return text;
}

struct Counts {
  size_t fail = 0;
  size_t warn = 0;
  size_t ok = 0;
  size_t not_checked = 0;
};

// A FAIL or warn that shares its cause with an earlier line is not counted
// again: "not registered" is one fault, however many lines show it.
Counts CountOf(const Findings& findings) {
  Counts counts;
  std::set<std::wstring> causes;
  for (const Finding& finding : findings) {
    // The insert is part of the test: the first finding with a cause records it and is counted,
    // later ones with that cause are skipped. Three FAIL lines with one cause count as 1, three
    // without a cause as 3. The first also decides the column, so a warn after a FAIL of the same
    // cause adds nothing. Lines that are ok are counted each time.
    if (finding.status != Status::kOk && !finding.cause.empty() && !causes.insert(finding.cause).second) continue;
    if (finding.status == Status::kFail) ++counts.fail;
    if (finding.status == Status::kWarn) ++counts.warn;
    if (finding.status == Status::kOk) ++counts.ok;
    if (finding.status == Status::kNotChecked) ++counts.not_checked;
  }
  return counts;
}

std::wstring OsText(const Header& header) {
  // Build 0 stands for a version that could not be read.
  std::wstring text = header.build == 0 ? L"Windows, build unknown" : L"Windows build " + std::to_wstring(header.build);
  text += header.windows_64 ? L", 64-bit" : L", 32-bit";
  text +=
      header.wow64 ? L"; the doctor runs as a 32-bit program under WOW64 (two registry views)" : L"; one registry view";
  return text;
}

// Which prompt a command is pasted into.
std::wstring ShellOf(const Command& command) {
  const std::wstring shell = command.elevated ? L"in cmd, run as administrator" : L"in cmd, as the user";
  return command.label.empty() ? shell : command.label + L", " + shell;
}

bool Fails(const Findings& findings, const wchar_t* check) {
  // Only a FAIL counts here; a warn under the same check name does not.
  for (const Finding& finding : findings) {
    if (finding.status == Status::kFail && finding.check == check) return true;
  }
  return false;
}

// The name --simulate gives its copy to hold the installer's mutex.
constexpr wchar_t kInstallerImage[] = L"setup.exe";

bool Has(const Findings& findings, Check check, bool warn_only = false) {
  for (const Finding& finding : findings) {
    if (finding.check == CheckName(check) && (!warn_only || finding.status == Status::kWarn)) return true;
  }
  return false;
}

// What a --simulate run did not show: a program the module does not claim
// (the suite's images listed, for a name mistyped), or a simulation that
// was refused or could not be made. Empty when it was made for a suite
// image.
std::wstring NotSimulated(const Findings& findings, const std::wstring& image) {
  // An image of another program that the module claimed all the same is
  // its claim line's warn to tell.
  if (!IsSuiteImageName(image) && !EqualsIgnoringAsciiCase(image, kInstallerImage) &&
      !Has(findings, Check::kSimulateClaim, true)) {
    std::wstring images;
    // Built from the suite's own table, so a program added there appears in this text as well.
    for (const wchar_t* name : SuiteImageNames) images += (images.empty() ? L"" : L", ") + std::wstring(name);
    return L"not one of the suite's programs, so the module never claims it and WER handles it itself; the suite's "
           L"are " +
           images + L", and " + kInstallerImage + L" while it holds the installer's mutex";
  }
  // A claim line means that the simulation got as far as asking the module, so there is nothing to
  // explain.
  if (Has(findings, Check::kSimulateClaim)) return {};
  // Otherwise the first crash or worker line tells why it stopped, and its text is quoted in the
  // verdict.
  for (const Finding& finding : findings) {
    if (finding.check == CheckName(Check::kSimulateCrash) || finding.check == CheckName(Check::kSimulateWorker))
      return L"not simulated (" + finding.check + L": " + finding.finding + L")";
  }
  return L"not simulated";
}

// Where the crash in the verdict happens.
std::wstring WhereOf(const Header& header) {
  // Only saved settings move the crash to another machine. Imported ones still read "here".
  if (header.settings_file.empty()) return L"here";
  return L"on " + (header.computer.empty() ? std::wstring(L"the machine") : header.computer) +
         L" (by its saved settings)";
}

}  // namespace

// Fills in what the process can learn about itself. The build, the settings file and the
// computer's name are not set here. If the token does not open, the user stays empty, and
// TextReport prints "unknown".
Header ThisMachine(const std::wstring& imported_key) {
  Header header;
  header.version = LUMORA_VERSION_WIDE;
  header.imported_key = imported_key;
  BOOL wow64 = FALSE;
  header.wow64 = ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
  header.windows_64 = header.wow64;  // this program is 32-bit: a 64-bit system runs it under WOW64
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    // Owned from here on, so the token is closed on each way out of the block.
    const ScopedHandle token(raw);
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    // Counts as elevated only if the query worked and said so; a failed query reads as not
    // elevated.
    header.elevated = ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
                      elevation.TokenIsElevated != 0;
    // Room for the TOKEN_USER and the SID behind it, which takes at most 68 bytes. User.Sid points
    // into this buffer, so the buffer has to stay alive during the lookup below.
    BYTE buffer[256] = {};
    if (::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) {
      wchar_t name[256] = {};
      wchar_t domain[256] = {};
      DWORD name_size = 256;
      DWORD domain_size = 256;
      SID_NAME_USE use;
      if (::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &name_size, domain,
                              &domain_size, &use)) {
        header.user = std::wstring(domain) + L"\\" + name;
      }
    }
  }
  return header;
}

// Looks at the findings themselves and not at CountOf, so a FAIL left out of the totals for its
// shared cause still gives 1. Warn and unchecked lines leave the code at 0.
int ExitCodeOf(const Findings& findings) {
  for (const Finding& finding : findings) {
    if (finding.status == Status::kFail) return 1;
  }
  return 0;
}

// The first reason that applies wins: a failed check with an outcome text, any other FAIL, a
// simulation that did not take place, lines that were not checked, and only then "is handled". An
// empty `image` means that no simulation was asked for, so the subject is the suite and that step
// is skipped.
std::wstring Verdict(const Findings& findings, const std::wstring& image, const std::wstring& where) {
  const std::wstring subject = L"a crash of " + (image.empty() ? std::wstring(L"the suite") : image) + L" " + where;
  // In the order a crash meets them.
  for (const CheckEntry& entry : kChecks) {
    if (entry.outcome != nullptr && Fails(findings, entry.name)) return subject + L": " + entry.outcome;
  }
  // Catches a FAIL whose check has no outcome text, or no entry in the table.
  for (const Finding& finding : findings) {
    if (finding.status == Status::kFail) return subject + L": fails at " + finding.check;
  }
  if (!image.empty()) {
    const std::wstring not_simulated = NotSimulated(findings, image);
    if (!not_simulated.empty()) return subject + L": " + not_simulated;
  }
  // No FAIL is left at this point, so only the warn and unchecked counts matter. One warn gives "a
  // crash of the suite here is handled (1 warn to look at)".
  const Counts counts = CountOf(findings);
  // What was not looked at cannot be called handled.
  if (counts.not_checked > 0) {
    return subject + L": nothing checked stops it, but " + std::to_wstring(counts.not_checked) +
           L" lines need that machine's files or processes and were not checked here" +
           (counts.warn == 0 ? std::wstring() : L" (" + std::to_wstring(counts.warn) + L" warn to look at)");
  }
  return subject + L" is handled" +
         (counts.warn == 0 ? std::wstring() : L" (" + std::to_wstring(counts.warn) + L" warn to look at)");
}

std::vector<std::wstring> TextReport(const Header& header, const Findings& findings,
                                     const std::vector<std::wstring>& transcript, const std::wstring& image) {
  std::vector<std::wstring> lines;
  lines.push_back(L"lumorawer-doctor " + header.version + L": what would happen to a crash of the Lumora suite " +
                  Printable(WhereOf(header)) + L", and why");
  lines.push_back(L"system: " + OsText(header));
  lines.push_back(L"user:   " + (header.user.empty() ? std::wstring(L"unknown") : Printable(header.user)) +
                  (header.elevated ? L", elevated" : L", not elevated"));
  if (!header.settings_file.empty()) {
    lines.push_back(L"settings: saved on " +
                    (header.computer.empty() ? std::wstring(L"an unnamed computer") : Printable(header.computer)) +
                    L" (" + Printable(header.settings_file) +
                    L"): every line describes that machine; nothing of this one was read");
  }
  if (!header.imported_key.empty()) {
    lines.push_back(L"settings: imported from HKCU\\" + Printable(header.imported_key) +
                    L": the registry lines describe those settings, and the paths they name are shown, not opened; "
                    L"the module line, the Windows build and the WER service describe this machine");
  }
  // The longest check name sets the column. With 15 characters the findings start at column 6 + 15
  // + 2 = 23, and advice and commands are indented by the same 23.
  size_t width = 0;
  for (const Finding& finding : findings) width = finding.check.size() > width ? finding.check.size() : width;
  // An empty transcript counts as already shown, which switches off both places that print it.
  bool transcript_shown = transcript.empty();
  for (const Finding& finding : findings) {
    // 9 is the length of "simulate.". The host's lines go once, ahead of the first simulation
    // finding, so they are read before the judgement on them.
    if (!transcript_shown && finding.check.compare(0, 9, L"simulate.") == 0) {
      for (const std::wstring& line : transcript) lines.push_back(L"      host: " + Printable(line));
      transcript_shown = true;
    }
    lines.push_back(Padded(StatusText(finding.status), 6) + Padded(finding.check, width + 2) +
                    Printable(finding.finding));
    // An ok line ends here, even if its finding carries advice or commands. JsonReport writes them
    // whatever the status.
    if (finding.status == Status::kOk) continue;
    const std::wstring indent(6 + width + 2, L' ');
    if (!finding.advice.empty()) lines.push_back(indent + L"what to do: " + Printable(finding.advice));
    for (const Command& command : finding.commands)
      lines.push_back(indent + ShellOf(command) + L": " + Printable(command.line));
  }
  // Without a simulation finding the transcript had no place in the loop, so it follows the
  // findings.
  if (!transcript_shown) {
    for (const std::wstring& line : transcript) lines.push_back(L"      host: " + Printable(line));
  }
  const Counts counts = CountOf(findings);
  lines.push_back(
      L"result: " + std::to_wstring(counts.fail) + L" FAIL, " + std::to_wstring(counts.warn) + L" warn, " +
      std::to_wstring(counts.ok) + L" ok" +
      (counts.not_checked == 0 ? std::wstring() : L", " + std::to_wstring(counts.not_checked) + L" not checked here"));
  lines.push_back(L"verdict: " + Printable(Verdict(findings, image, WhereOf(header))));
  return lines;
}

std::string JsonReport(const Header& header, const Findings& findings, const std::vector<std::wstring>& transcript,
                       const std::wstring& image) {
  using nlohmann::json;
  // Made an array outright, so that no findings give [] and not null.
  json items = json::array();
  for (const Finding& finding : findings) {
    // These four members are in each item, with `advice` empty if there is none. The ones below
    // appear only when they hold something, so a reader has to allow for their absence.
    json item = {{"check", host_play::Narrow(finding.check)},
                 {"status", host_play::Narrow(StatusText(finding.status))},
                 {"finding", host_play::Narrow(Printable(finding.finding))},
                 {"advice", host_play::Narrow(Printable(finding.advice))}};
    if (!finding.path.empty()) item["path"] = host_play::Narrow(Printable(finding.path));
    if (!finding.value_type.empty()) item["value_type"] = host_play::Narrow(finding.value_type);
    if (finding.error != 0) item["error"] = finding.error;
    if (!finding.cause.empty()) item["cause"] = host_play::Narrow(finding.cause);
    if (!finding.commands.empty()) {
      json commands = json::array();
      for (const Command& command : finding.commands) {
        // `for` is the command's label, which may be empty; `elevated` says which kind of prompt
        // the command needs.
        commands.push_back({{"shell", "cmd"},
                            {"elevated", command.elevated},
                            {"for", host_play::Narrow(command.label)},
                            {"command", host_play::Narrow(Printable(command.line))}});
      }
      item["commands"] = std::move(commands);
    }
    items.push_back(std::move(item));
  }
  const Counts counts = CountOf(findings);
  // Under `registry`, saved settings are tested before an imported key, so a header with both
  // would name the file. nlohmann's json sorts the members by name, so the order written here is
  // not the order printed.
  json document = {
      {"tool", "lumorawer-doctor"},
      {"version", host_play::Narrow(header.version)},
      {"os",
       {{"build", header.build},
        {"windows_bits", header.windows_64 ? 64 : 32},
        {"wow64", header.wow64},
        {"user", host_play::Narrow(Printable(header.user))},
        {"elevated", header.elevated}}},
      {"registry", !header.settings_file.empty() ? json{{"source", "saved settings"},
                                                        {"file", host_play::Narrow(Printable(header.settings_file))},
                                                        {"computer", host_play::Narrow(Printable(header.computer))}}
                   : header.imported_key.empty()
                       ? json{{"source", "this machine"}}
                       : json{{"source", "imported"}, {"key", host_play::Narrow(header.imported_key)}}},
      {"summary",
       {{"fail", counts.fail},
        {"warn", counts.warn},
        {"ok", counts.ok},
        {"not_checked", counts.not_checked},
        {"verdict", host_play::Narrow(Printable(Verdict(findings, image, WhereOf(header))))}}},
      {"exit_code", ExitCodeOf(findings)},
      {"findings", std::move(items)},
  };
  // The member is left out when there was no transcript.
  if (!transcript.empty()) {
    json lines = json::array();
    for (const std::wstring& line : transcript) lines.push_back(host_play::Narrow(Printable(line)));
    document["transcript"] = std::move(lines);
  }
  // Indents by two. dump throws on a string that is not valid UTF-8, so what is put into the
  // document has to be UTF-8 already.
  return document.dump(2);
}

// Has no `summary` or `findings`, so a reader can tell it from a report by `usage_error`. The 2 is
// the code that the help text gives for bad usage and has to stay in step with it.
std::string JsonUsageError(const std::wstring& complaint) {
  const nlohmann::json document = {{"tool", "lumorawer-doctor"},
                                   {"version", LUMORA_VERSION_STRING},
                                   {"usage_error", host_play::Narrow(Printable(complaint))},
                                   {"exit_code", 2}};
  return document.dump(2);
}

}  // namespace lumora::doctor
