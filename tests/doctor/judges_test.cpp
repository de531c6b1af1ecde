// The doctor's judges fed hand-built facts: each row is one machine's state
// as a reader would find it, and what its lines must say. No registry, file
// or process is involved, so every branch of a rule can be reached, those
// too that a sandbox cannot produce.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "callbacks/crash_ownership.h"
#include "doctor/advice.h"
#include "doctor/judges.h"
#include "doctor/report.h"
#include "doctor/simulate.h"
#include "host_play/output_line.h"
#include "lumora/wer_suite.h"

namespace lumora::test {
namespace {

using doctor::Finding;
using doctor::Findings;
using host_play::Narrow;

// Dynamic initialisation runs top to bottom within one source file, so kInstall must stay above
// kDll, which is built from it. The four paths are deliberately distinct: kOld and kSupport both
// end in lumorawer.dll but lie outside kInstall, so a test can tell which copy a judge picked.
const std::wstring kInstall = L"C:\\Program Files\\Corvanta\\Lumora\\lumora6";
const std::wstring kDll = kInstall + L"\\lumorawer.dll";
const std::wstring kOld = L"C:\\Program Files\\Lumora 5\\lumora5\\lumorawer.dll";
const std::wstring kSupport = L"D:\\support\\lumorawer.dll";

// Finds a judge's line by its check name and returns the first match. The reference points into
// `findings`, so where the tests pass a judge's temporary result they either copy the Finding or
// use it within the same expression.
const Finding& LineOf(const Findings& findings, const std::wstring& check) {
  // A missing line comes back as a readable placeholder instead of a crash, so a failed
  // expectation prints "<no such line>". It is static because the function returns a reference
  // that must outlive the call.
  static const Finding none = [] {
    Finding missing;
    missing.check = L"<none>";
    missing.finding = L"<no such line>";
    return missing;
  }();
  for (const Finding& finding : findings) {
    if (finding.check == check) return finding;
  }
  return none;
}

// Ends each command with a newline, also the last. Comparing the result for equality therefore
// checks number, order and exact text at once, and searching for a command plus "\n" checks that
// the command ends there.
std::wstring CommandsOf(const Finding& line) {
  std::wstring text;
  for (const doctor::Command& command : line.commands) text += command.line + L"\n";
  return text;
}

// The match is case-sensitive. An empty part is found in any text, so a row with an empty
// expectation passes here; checks that a text must be absent have to skip empty parts, or they
// would fail on every row.
bool Holds(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// No line says "<...>" for the reader to fill in, and every command is one
// complete line.
void ExpectPasteable(const Findings& findings) {
  for (const Finding& finding : findings) {
    // Only the advice and the commands are searched. The finding itself may hold "<", since it
    // reports what was found and is not pasted.
    EXPECT_FALSE(Holds(finding.advice, L"<")) << Narrow(finding.advice);
    for (const doctor::Command& command : finding.commands) {
      EXPECT_FALSE(Holds(command.line, L"<")) << Narrow(command.line);
      EXPECT_FALSE(Holds(command.line, L"&&")) << Narrow(command.line);
      EXPECT_FALSE(Holds(command.line, L"\n")) << Narrow(command.line);
    }
  }
}

// A text function's answer for each text.
struct Mapped {
  std::wstring text;
  std::wstring expected;
};
// Takes a plain function pointer, so a function under test must have exactly this signature. The
// input text is printed on failure, because the rows carry no names.
void ExpectEachMapped(std::wstring (*function)(const std::wstring&), const std::vector<Mapped>& rows) {
  for (const Mapped& row : rows) EXPECT_EQ(function(row.text), row.expected) << Narrow(row.text);
}

TEST(CheckNames, OneTableInTheOrderOfItsEnumerationWithTheVerdictStagesFirst) {
  // Latches at the first entry without an outcome and is never reset, which is how the loop
  // notices a stage that appears too late in the table.
  bool past_stages = false;
  for (size_t i = 0; i < sizeof(doctor::kChecks) / sizeof(doctor::kChecks[0]); ++i) {
    const doctor::CheckEntry& entry = doctor::kChecks[i];
    // The position in the table must equal the enumerator's value, so a new check has to be
    // inserted at the same place in both the enumeration and kChecks.
    EXPECT_EQ(static_cast<size_t>(entry.check), i) << Narrow(entry.name);
    EXPECT_EQ(std::wstring(doctor::CheckName(entry.check)), entry.name);
    // The latch is set before the test below it. The entry that sets it has no outcome and so
    // passes; the first later entry that has one fails.
    if (entry.outcome == nullptr) past_stages = true;
    EXPECT_FALSE(past_stages && entry.outcome != nullptr) << "a stage after the lines that decide nothing";
    // Compares with the entries before this one, which covers each pair once. Names must be unique
    // because a line is looked up by name, and LineOf would hide the second of two equal ones. The
    // wstring makes this a comparison of text, not of pointers.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(std::wstring(doctor::kChecks[j].name), entry.name);
  }
}

// Which DLL is judged: the installation's own, whatever is registered or
// named; the others are said beside it.
TEST(ModuleChoiceJudge, JudgesTheInstallationsOwnDllAndNamesTheOthersBesideIt) {
  // One machine state, the DLL that must be chosen for it, and the parts that must all occur in
  // the single line that explains the choice.
  struct Row {
    const char* name;
    doctor::ModuleChoiceFacts facts;
    std::wstring dll;
    bool is_installation;
    std::vector<std::wstring> says;
  };
  // The base state of a machine with the suite installed and its DLL in place. Rows vary only what
  // is registered and what --dll named, which is how they show that neither changes the DLL that
  // is judged.
  auto installed = [](std::vector<doctor::ModuleCopy> registered, std::wstring named = {}) {
    doctor::ModuleChoiceFacts facts;
    facts.installation_directory = kInstall;
    facts.installation_dll_exists = true;
    facts.registered = std::move(registered);
    facts.named = std::move(named);
    facts.beside = kSupport;
    return facts;
  };
  // With no installation directory the choice falls back. This state has only the copy beside the
  // program, so kSupport is expected.
  doctor::ModuleChoiceFacts removed;
  removed.beside = kSupport;
  removed.beside_exists = true;
  // The copy beside the program still exists here, yet kOld is expected: without an installation,
  // a registered copy comes before the one beside the program.
  doctor::ModuleChoiceFacts removed_registered = removed;
  removed_registered.registered = {{kOld, false}};
  // The installation directory is known but its DLL is missing. The directory alone does not make
  // an installation: the registered kOld is judged and is_installation must be false.
  doctor::ModuleChoiceFacts no_dll = installed({{kOld, true}});
  no_dll.installation_dll_exists = false;
  const Row rows[] = {
      {"healthy",
       installed({{kDll, true}}),
       kDll,
       true,
       {kDll + L" (registered with WER, in the installation directory)"}},
      {"only an old copy registered",
       installed({{kOld, true}}),
       kDll,
       true,
       {L"the copy its programs register", L"also registered: " + kOld}},
      {"the installation's DLL registered with forward slashes",
       installed({{L"C:/Program Files/Corvanta/Lumora/lumora6/lumorawer.dll", true}}),
       kDll,
       true,
       {L"registered as C:/Program Files/Corvanta/Lumora/lumora6/lumorawer.dll, which is not the path"}},
      {"the same path in other letter case is the registered one",
       installed({{L"c:\\program files\\corvanta\\lumora\\LUMORA6\\lumorawer.DLL", true}}),
       kDll,
       true,
       {L"registered with WER, in the installation directory"}},
      {"--dll naming a support copy on a healthy machine",
       installed({{kDll, true}}, kSupport),
       kDll,
       true,
       {L"--dll names " + kSupport + L", which the suite's programs do not register"}},
      {"--dll naming the installation's own with a long-path prefix",
       installed({{kDll, true}}, L"\\\\?\\" + kDll),
       kDll,
       true,
       {L"(registered with WER, in the installation directory)"}},
      {"suite removed, run from a support copy",
       removed,
       kSupport,
       false,
       {L"beside this program", L"no installation of the suite is found"}},
      {"suite removed, its entry left", removed_registered, kOld, false, {L"registered with WER; no installation"}},
      {"an installation folder without the DLL", no_dll, kOld, false, {L"holds none"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const doctor::ModuleChoice choice = doctor::JudgeModuleChoice(row.facts);
    EXPECT_EQ(choice.dll, row.dll);
    EXPECT_EQ(choice.is_installation, row.is_installation);
    // ASSERT, not EXPECT: front() below is undefined on an empty list, so the test must stop here
    // if no line came back.
    ASSERT_EQ(choice.findings.size(), 1u);
    const Finding& line = choice.findings.front();
    EXPECT_EQ(line.check, L"install.module");
    EXPECT_EQ(line.status, doctor::Status::kOk) << "what is registered or named decides nothing";
    for (const std::wstring& part : row.says) EXPECT_TRUE(Holds(line.finding, part)) << Narrow(line.finding);
    EXPECT_FALSE(Holds(line.finding, L"another copy")) << Narrow(line.finding);
  }
}

// One registry list as a reader would return it. The name is the label used in findings, the hive
// goes into the printed command, and the flag is appended to that command as it stands, so it
// brings its own leading space, as in " /reg:32".
doctor::ModuleList List(const wchar_t* name, const wchar_t* hive, const wchar_t* flag,
                        std::vector<doctor::ListedValue> values) {
  return {{name, hive, flag}, std::move(values)};
}

// A listed value whose file was looked for. By default it is a live entry of the right type, so a
// row names only what is wrong with it.
doctor::ListedValue Entry(const std::wstring& name, DWORD type = REG_DWORD, bool exists = true) {
  doctor::ListedValue value;
  value.name = name;
  value.type = type;
  value.file_checked = true;
  value.file_exists = exists;
  // Derived from the name, case-sensitively: kOld counts as a copy of the module, while "C:\Gone\"
  // is merely a foreign entry. A row that needs another spelling of the file name must set this
  // itself.
  value.is_module_copy = Holds(name, L"lumorawer.dll");
  // A version can be read only from a file that exists, so a missing copy keeps the field empty
  // and the facts stay consistent.
  if (exists && value.is_module_copy) value.version = L"6.0.0.0";
  return value;
}

// Facts for a machine with one HKLM view and an installed DLL. The default build 7601 lies below
// 19041, the build from which a per-user entry serves, so rows about that rule must pass a build
// of their own.
doctor::RegistrationFacts Registration(std::vector<doctor::ListedValue> machine,
                                       std::vector<doctor::ListedValue> user = {}, DWORD build = 7601) {
  doctor::RegistrationFacts facts;
  facts.dll = kDll;
  facts.installation_dll = true;
  facts.build = build;
  facts.machine = {List(L"HKLM", L"HKLM", L"", std::move(machine))};
  facts.user = List(L"HKCU", L"HKCU", L"", std::move(user));
  return facts;
}

// Every branch of the registration rule, and the commands it prints.
TEST(RegistrationJudge, EveryBranchOfEachLineWithItsCommands) {
  // The three statuses are checked in every row, so a change to one line cannot silently alter the
  // other two. The text and the command are looked for in the line named by `check`, while `never`
  // is searched for in the commands of all three lines.
  struct Row {
    const char* name;
    doctor::RegistrationFacts facts;
    const wchar_t* machine;  // statuses
    const wchar_t* user;
    const wchar_t* stale;
    std::wstring check;    // the line that must say
    std::wstring says;     // this in its finding or advice
    std::wstring command;  // a command it gives (empty: none to look for)
    std::wstring never;    // no command holds this
  };
  const std::wstring key = suite::kWerModulesKey;
  // The repair written out in full, not taken from the code under test. It names kDll with
  // backslashes, whatever spelling the faulty entry had, and rows for one registry view append the
  // view's flag to it.
  const std::wstring add = L"reg add \"HKLM\\" + key + L"\" /v \"" + kDll + L"\" /t REG_DWORD /d 0 /f";
  // The DLL is listed in the 64-bit view and missing from the 32-bit one. The command must repair
  // only the missing view, so it ends in /reg:32 and nothing may mention /reg:64.
  doctor::RegistrationFacts two_views = Registration({});
  two_views.machine = {List(L"HKLM (32-bit view)", L"HKLM", L" /reg:32", {}),
                       List(L"HKLM (64-bit view)", L"HKLM", L" /reg:64", {Entry(kDll)})};
  // Without an installed DLL there is no path worth registering, so the line must advise
  // installing the suite and no command may contain "reg add".
  doctor::RegistrationFacts nothing_installed = Registration({});
  nothing_installed.installation_dll = false;
  // An empty list together with an error code. The judge has to look at the error first: the row
  // expects a warning for the user line, where a list that was read and found empty gives FAIL.
  doctor::RegistrationFacts user_unread = Registration({});
  user_unread.user.unread = ERROR_ACCESS_DENIED;
  doctor::RegistrationFacts user_unread_machine_listed = Registration({Entry(kDll)});
  user_unread_machine_listed.user.unread = ERROR_ACCESS_DENIED;
  doctor::RegistrationFacts imported = Registration({Entry(kDll), Entry(kOld)});
  imported.imported = true;
  // back() is the kOld entry. Its file_exists stays true from Entry, but with file_checked false
  // that value means nothing: the line must say the file was not opened and must offer no
  // deletion.
  imported.machine.front().values.back().file_checked = false;
  const Row rows[] = {
      {"listed per machine", Registration({Entry(kDll)}), L"ok", L"ok", L"ok", L"registration.machine",
       L"listed under HKLM as REG_DWORD", L"", L""},
      {"REG_QWORD", Registration({Entry(kDll, REG_QWORD)}), L"FAIL", L"ok", L"ok", L"registration.machine",
       L"as REG_QWORD: WER needs REG_DWORD", add, L""},
      {"REG_BINARY", Registration({Entry(kDll, REG_BINARY)}), L"FAIL", L"ok", L"ok", L"registration.machine",
       L"as REG_BINARY: WER needs REG_DWORD", add, L""},
      {"REG_SZ", Registration({Entry(kDll, REG_SZ)}), L"FAIL", L"ok", L"ok", L"registration.machine",
       L"as REG_SZ: WER needs REG_DWORD", add, L""},
      {"one view of two", two_views, L"warn", L"ok", L"ok", L"registration.machine",
       L"listed under HKLM (64-bit view) only, not under HKLM (32-bit view)", add + L" /reg:32", L"/reg:64"},
      {"nowhere", Registration({}), L"FAIL", L"FAIL", L"ok", L"registration.machine", L"not listed under HKLM\\" + key,
       add, L""},
      {"nowhere, and no installation holds a DLL", nothing_installed, L"FAIL", L"FAIL", L"ok", L"registration.machine",
       L"install the suite, whose installer registers its own", L"", L"reg add"},
      {"the installation's DLL spelled with forward slashes",
       Registration({Entry(L"C:/Program Files/Corvanta/Lumora/lumora6/lumorawer.dll")}), L"FAIL", L"FAIL", L"warn",
       L"registration.stale", L"spelled otherwise than the path the suite registers",
       L"reg delete \"HKLM\\" + key + L"\" /v \"C:/Program Files/Corvanta/Lumora/lumora6/lumorawer.dll\" /f", L""},
      {"the installation's DLL with forward slashes gets the backslash form",
       Registration({Entry(L"C:/Program Files/Corvanta/Lumora/lumora6/lumorawer.dll")}), L"FAIL", L"FAIL", L"warn",
       L"registration.machine", L"not listed under HKLM", add, L""},
      {"a second live copy", Registration({Entry(kDll), Entry(kOld)}), L"ok", L"ok", L"warn", L"registration.stale",
       L"takes a suite crash whenever WER calls it first", L"reg delete \"HKLM\\" + key + L"\" /v \"" + kOld + L"\" /f",
       L"" + kDll + L"\" /f"},
      {"a file that is gone", Registration({Entry(kDll), Entry(kOld, REG_DWORD, false)}), L"ok", L"ok", L"warn",
       L"registration.stale", kOld + L" under HKLM (does not exist)",
       L"reg delete \"HKLM\\" + key + L"\" /v \"" + kOld + L"\" /f", L""},
      {"a name ending in a backslash", Registration({Entry(kDll), Entry(L"C:\\Gone\\", REG_DWORD, false)}), L"ok",
       L"ok", L"warn", L"registration.stale", L"C:\\Gone\\ under HKLM", L"/v \"C:\\Gone\\\\\" /f",
       L"/v \"C:\\Gone\\\" /f"},
      {"a name ending in two backslashes", Registration({Entry(kDll), Entry(L"C:\\Gone\\\\", REG_DWORD, false)}), L"ok",
       L"ok", L"warn", L"registration.stale", L"C:\\Gone\\\\ under HKLM", L"/v \"C:\\Gone\\\\\\\\\" /f",
       L"/v \"C:\\Gone\\\\\\\" /f"},
      {"a name holding a quote", Registration({Entry(kDll), Entry(L"x\" /va /f & echo pasted", REG_DWORD, false)}),
       L"ok", L"ok", L"warn", L"registration.stale", L"in regedit and delete the value", L"", L"pasted"},
      {"a name holding %Q%", Registration({Entry(kDll), Entry(L"C:\\%Q%\\x.dll", REG_DWORD, false)}), L"ok", L"ok",
       L"warn", L"registration.stale", L"in regedit and delete the value", L"", L"%Q%"},
      {"a name holding !VAR!", Registration({Entry(kDll), Entry(L"C:\\!VAR!\\x.dll", REG_DWORD, false)}), L"ok", L"ok",
       L"warn", L"registration.stale", L"in regedit", L"", L"!VAR!"},
      {"a name holding $(...)", Registration({Entry(kDll), Entry(L"C:\\$(calc)\\x.dll", REG_DWORD, false)}), L"ok",
       L"ok", L"warn", L"registration.stale", L"in regedit", L"", L"$(calc)"},
      {"a name holding a backquote", Registration({Entry(kDll), Entry(L"C:\\a`b\\x.dll", REG_DWORD, false)}), L"ok",
       L"ok", L"warn", L"registration.stale", L"in regedit", L"", L"a`b"},
      {"a name holding a caret", Registration({Entry(kDll), Entry(L"C:\\a^b\\x.dll", REG_DWORD, false)}), L"ok", L"ok",
       L"warn", L"registration.stale", L"in regedit", L"", L"a^b"},
      {"a name holding a control character", Registration({Entry(kDll), Entry(L"C:\\a\rb.dll", REG_DWORD, false)}),
       L"ok", L"ok", L"warn", L"registration.stale", L"in regedit", L"", L"a\rb"},
      {"imported settings open no file", imported, L"ok", L"ok", L"warn", L"registration.stale",
       L"(not opened: imported settings)", L"", L"reg delete"},
      {"per user only, before build 19041", Registration({}, {Entry(kDll)}, 19040), L"ok", L"FAIL", L"ok",
       L"registration.user", L"this is build 19040", add, L""},
      {"per user only, from build 19041", Registration({}, {Entry(kDll)}, 19041), L"ok", L"ok", L"ok",
       L"registration.machine", L"the per-user entry serves", L"", L""},
      {"per user and machine before build 19041", Registration({Entry(kDll)}, {Entry(kDll)}, 17763), L"ok", L"warn",
       L"ok", L"registration.user", L"the per-user one can go",
       L"reg delete \"HKCU\\" + key + L"\" /v \"" + kDll + L"\" /f", L""},
      {"a per-user list that cannot be read is not one that lists nothing", user_unread, L"FAIL", L"warn", L"ok",
       L"registration.user", L"could not be read (error 5", L"", L""},
      {"a per-user list that cannot be read beside a machine entry", user_unread_machine_listed, L"ok", L"warn", L"ok",
       L"registration.user", L"whether it lists the module is not known", L"", L""},
      {"per user of the wrong type", Registration({Entry(kDll)}, {Entry(kDll, REG_QWORD)}, 19041), L"ok", L"FAIL",
       L"ok", L"registration.user", L"as REG_QWORD: WER needs REG_DWORD",
       L"reg add \"HKCU\\" + key + L"\" /v \"" + kDll + L"\" /t REG_DWORD /d 0 /f", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Findings findings = doctor::JudgeRegistration(row.facts);
    // All three lines must be there whatever the facts, also when there is nothing to report,
    // since the lookups below go by name.
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(doctor::StatusText(LineOf(findings, L"registration.machine").status), std::wstring(row.machine));
    EXPECT_EQ(doctor::StatusText(LineOf(findings, L"registration.user").status), std::wstring(row.user));
    EXPECT_EQ(doctor::StatusText(LineOf(findings, L"registration.stale").status), std::wstring(row.stale));
    const Finding& line = LineOf(findings, row.check);
    // Finding and advice are joined by a newline so that an expected part cannot match by accident
    // across the seam between them.
    EXPECT_TRUE(Holds(line.finding + L"\n" + line.advice, row.says)) << Narrow(line.finding + L" / " + line.advice);
    const std::wstring commands = CommandsOf(line);
    if (!row.command.empty()) {
      // The added newline pins the end of the command. Without it, the plain `add` would also be
      // found in a command that goes on with " /reg:32". The start is left open, so a row may give
      // only a command's tail.
      EXPECT_TRUE(Holds(commands, row.command + L"\n")) << Narrow(commands);
    }
    // The forbidden text is searched for in every line's commands, not just in the line the row is
    // about. In the row with a second live copy this proves that no line offers to delete kDll
    // itself.
    for (const Finding& each : findings) {
      if (!row.never.empty()) {
        EXPECT_FALSE(Holds(CommandsOf(each), row.never)) << Narrow(CommandsOf(each));
      }
      // The flag must be set exactly when the command touches HKLM. An HKCU command must stay
      // unelevated, because an elevated prompt may run under another account and would then change
      // that account's hive.
      for (const doctor::Command& command : each.commands)
        EXPECT_TRUE(command.elevated == Holds(command.line, L"HKLM"));
    }
    ExpectPasteable(findings);
  }
}

// Two functions share the work: SafeOnCommandLine decides whether a text may be printed in a
// command at all, and Quoted then wraps it. Quoting alone would not do, since cmd expands %...%
// inside quotes too.
TEST(Advice, OnlyTextNoShellExpandsGoesOnACommandLineQuotedSoNoBackslashEscapesTheQuote) {
  // Spaces, parentheses and letters such as ü are fine inside quotes; control characters and marks
  // that reorder text are not. The split literals are needed because \x takes as many hex digits
  // as follow: written in one piece, "\x7Fb" would be the single character 0x7FB.
  const struct {
    std::wstring text;
    bool safe;
  } safety[] = {
      {L"C:\\Program Files (x86)\\Corvanta\\Lumora\\lumora6\\lumorawer.dll", true},
      {L"D:\\Daten\\Müller\\lumorawer.dll", true},
      {L"a%b", false},
      {L"a!b", false},
      {L"a$b", false},
      {L"a`b", false},
      {L"a^b", false},
      {L"a\"b", false},
      {L"a\tb", false},
      {L"a\x7F"
       L"b",
       false},
      {L"a\x9B"
       L"b",
       false},
      {L"a\x202E"
       L"b",
       false},
      {L"a\x2066"
       L"b",
       false},
  };
  for (const auto& row : safety) EXPECT_EQ(doctor::SafeOnCommandLine(row.text), row.safe) << Narrow(row.text);
  // Only backslashes directly before the closing quote are doubled; the one inside C:\x stays
  // single. Empty text still gives a pair of quotes, so it remains an argument of its own.
  ExpectEachMapped(doctor::Quoted, {
                                       {L"C:\\x", L"\"C:\\x\""},
                                       {L"C:\\x\\", L"\"C:\\x\\\\\""},
                                       {L"C:\\x\\\\", L"\"C:\\x\\\\\\\\\""},
                                       {L"", L"\"\""},
                                   });
}

// One set of facts holds several faults at once, so the test also shows that each goes to its own
// line and that harmless entries beside them add no command.
TEST(WerJudge, SwitchesExclusionsAndServiceWithTheirCommands) {
  doctor::WerFacts facts;
  const doctor::RegistryPlace hklm = {L"HKLM", L"HKLM", L""};
  const doctor::RegistryPlace hkcu = {L"HKCU", L"HKCU", L""};
  const std::wstring wer = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
  const std::wstring policy = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";
  // Three Disabled values: a REG_DWORD 1 that counts, a REG_SZ that does not, and a policy value
  // of 2, which shows that any nonzero number counts and not just 1.
  facts.switches = {{hklm, wer, false, true, REG_DWORD, 1},
                    {hkcu, wer, false, true, REG_SZ, 0},
                    {hklm, policy, true, true, REG_DWORD, 2}};
  // The suite's image is written in capitals to show that letter case does not matter. The other
  // two are not the suite's programs, so their exclusion is neither reported nor undone.
  facts.exclusions = {{hkcu, wer, L"TAVI.exe"}, {hkcu, wer, L"notepad.exe"}, {hkcu, wer, L"x%Q%.exe"}};
  facts.service = doctor::ServiceAnswer::kDisabled;
  const Findings findings = doctor::JudgeWer(facts);
  const Finding& disabled = LineOf(findings, L"wer.disabled");
  EXPECT_EQ(disabled.status, doctor::Status::kFail);
  // Equality, so the HKCU value must give no command. The ordinary setting is written back to 0,
  // while the policy value is deleted.
  EXPECT_EQ(CommandsOf(disabled), L"reg add \"HKLM\\" + wer + L"\" /v \"Disabled\" /t REG_DWORD /d 0 /f\n" +
                                      L"reg delete \"HKLM\\" + policy + L"\" /v \"Disabled\" /f\n");
  const Finding& excluded = LineOf(findings, L"wer.excluded");
  EXPECT_EQ(excluded.status, doctor::Status::kFail);
  // The value name is printed as it was found, "TAVI.exe", and the deletion goes to the hive that
  // held it.
  EXPECT_EQ(CommandsOf(excluded), L"reg delete \"HKCU\\" + wer + L"\\ExcludedApplications\" /v \"TAVI.exe\" /f\n");
  EXPECT_FALSE(Holds(excluded.finding, L"notepad.exe"));
  // The space after "start=" belongs to the syntax of sc, which takes the value as a separate
  // argument.
  EXPECT_EQ(CommandsOf(LineOf(findings, L"wer.service")), L"sc config WerSvc start= demand\n");
  ExpectPasteable(findings);
}

// One attempt to read a setting whose key could be opened, so rows built with it concern the value
// alone. Type and text matter only when the status is ERROR_SUCCESS; failed reads leave them at
// their defaults.
InstallationSettingRead Read(InstallationSource source, LONG status, DWORD type = REG_NONE, std::wstring text = {}) {
  InstallationSettingRead read;
  read.source = source;
  read.key_opened = true;
  read.status = status;
  read.type = type;
  read.text = std::move(text);
  return read;
}

// install.directory when nothing gave a folder: what each read was.
TEST(InstallationJudge, EachReadThatGaveNoFolderIsToldAsWhatItWas) {
  // `not_said` guards against a neighbouring explanation being given as well, and an empty one is
  // skipped. `value_type` is the type the line must report, which is empty unless the type is
  // itself the reason the value gave no folder.
  struct Row {
    const char* name;
    std::vector<InstallationSettingRead> reads;
    std::wstring says;
    std::wstring not_said;
    std::wstring value_type;
  };
  const auto root = InstallationSource::kInstallRootMachine;
  // The two percent rows belong together. In a REG_EXPAND_SZ, %ProgramFiles% is a reference left
  // unexpanded; in a REG_SZ the percent sign is an ordinary character, so C:\100%\Lumora must be
  // reported as a folder that does not exist.
  const Row rows[] = {
      {"the key without the value",
       {Read(root, ERROR_FILE_NOT_FOUND)},
       L"no installation directory: InstallRoot and LocationRoot are not set",
       L"cannot be read",
       L""},
      {"a read refused", {Read(root, ERROR_ACCESS_DENIED)}, L"InstallRoot in HKLM cannot be read (error 5", L"", L""},
      {"too long", {Read(root, ERROR_MORE_DATA)}, L"holds more than the 260 characters", L"", L""},
      {"not text",
       {Read(root, ERROR_SUCCESS, REG_DWORD)},
       L"InstallRoot in HKLM is REG_DWORD, not text",
       L"",
       L"REG_DWORD"},
      {"a REG_EXPAND_SZ with a reference",
       {Read(root, ERROR_SUCCESS, REG_EXPAND_SZ, L"%ProgramFiles%\\Lumora")},
       L"is a REG_EXPAND_SZ with %ProgramFiles%\\Lumora unexpanded",
       L"",
       L"REG_EXPAND_SZ"},
      {"a REG_SZ holding a percent sign",
       {Read(root, ERROR_SUCCESS, REG_SZ, L"C:\\100%\\Lumora")},
       L"InstallRoot in HKLM names C:\\100%\\Lumora, which does not exist",
       L"unexpanded",
       L""},
      {"empty", {Read(root, ERROR_SUCCESS, REG_SZ, L"")}, L"InstallRoot in HKLM is empty", L"", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    doctor::InstallationFacts facts;
    facts.directory.dll = kDll;
    facts.directory.machine = {L"HKLM", L"HKLM", L""};
    facts.directory.found.reads = row.reads;
    // Copied, not bound to a reference: the list returned by JudgeInstallation is destroyed at the
    // end of this statement.
    const Finding line = LineOf(doctor::JudgeInstallation(facts), L"install.directory");
    EXPECT_EQ(line.status, doctor::Status::kWarn);
    EXPECT_TRUE(Holds(line.finding, row.says)) << Narrow(line.finding);
    if (!row.not_said.empty()) {
      EXPECT_FALSE(Holds(line.finding, row.not_said)) << Narrow(line.finding);
    }
    EXPECT_EQ(line.value_type, row.value_type);
    // The command is the same for every row, whatever the read found. InstallRoot is the folder
    // above lumora6: kDll without \lumora6\lumorawer.dll gives C:\Program Files\Corvanta\Lumora.
    EXPECT_EQ(CommandsOf(line),
              L"reg add \"HKLM\\Software\\Corvanta\\Lumora\\6.0\\Common\" /v \"InstallRoot\" /t "
              L"REG_SZ /d \"C:\\Program Files\\Corvanta\\Lumora\" /f\n");
  }
}

// First which folder is examined, then what the line prints for a folder others can write to, and
// last a writer whose name cannot go into a command.
TEST(InstallationJudge, TheWritableFolderIsTheInstallationsAndItsFixRemovesTheWriteEntries) {
  // The installation's folder wins even where the DLL lies elsewhere. If it is unknown or is not a
  // folder, the DLL's own folder is taken: D:\support\lumorawer.dll gives D:\support.
  const struct {
    const char* name;
    std::wstring directory;
    bool is_folder;
    std::wstring dll;
    std::wstring folder;
  } folders[] = {
      {"the installation's folder, the DLL elsewhere", kInstall, true, kSupport, kInstall},
      {"no installation folder: the DLL's", kInstall, false, kSupport, L"D:\\support"},
      {"no installation at all", L"", false, kSupport, L"D:\\support"},
  };
  for (const auto& row : folders) {
    InstallationDirectoryFinding found;
    found.directory = row.directory;
    EXPECT_EQ(doctor::WritableFolder(found, row.is_folder, row.dll), row.folder) << row.name;
  }
  doctor::WritableFacts writable;
  writable.folder = kInstall;
  writable.writers = {L"Everyone", L"BUILTIN\\Users"};
  doctor::InstallationFacts facts;
  facts.writable = writable;
  const Finding line = LineOf(doctor::JudgeInstallation(facts), L"install.writable");
  EXPECT_EQ(line.status, doctor::Status::kWarn);
  const std::wstring folder = L"icacls \"" + kInstall + L"\" ";
  // The order matters. /inheritance:d first turns inherited entries into explicit ones, because
  // /remove:g cannot take away a grant that is still inherited. Each writer then loses its grants
  // and gets read and execute back, without which its members might no longer be able to load the
  // DLL. (OI)(CI) passes that on to files and subfolders.
  EXPECT_EQ(CommandsOf(line), folder + L"/inheritance:d\n" + folder + L"/remove:g \"Everyone\"\n" + folder +
                                  L"/grant \"Everyone:(OI)(CI)RX\"\n" + folder + L"/remove:g \"BUILTIN\\Users\"\n" +
                                  folder + L"/grant \"BUILTIN\\Users:(OI)(CI)RX\"\n");
  // The percent sign makes the account name unfit for a command line. Both the commands and any
  // partial fix must then be left out, and the advice describes the way through the Security
  // settings instead.
  facts.writable.writers = {L"CORP\\a%b"};
  const Finding hostile = LineOf(doctor::JudgeInstallation(facts), L"install.writable");
  EXPECT_TRUE(hostile.commands.empty()) << Narrow(CommandsOf(hostile));
  EXPECT_TRUE(Holds(hostile.advice, L"Security")) << Narrow(hostile.advice);
}

// The same facts are changed step by step: values to delete, values with no installation recorded
// for the machine, and no values at all.
TEST(InstallationJudge, PerUserValuesThatDoNotCountAreDeletedWhereTheMachineRecordsTheInstallation) {
  doctor::InstallationFacts facts;
  facts.per_user.trust = PerUserTrust::kHostAboveShell;
  // The two values live under different keys, InstallRoot in the suite's own and LocationRoot in
  // its Uninstall entry, so each deletion must name the right one.
  facts.per_user.set_per_user = {L"InstallRoot", L"LocationRoot"};
  facts.per_user.machine_has_installation = true;
  const Finding line = LineOf(doctor::JudgeInstallation(facts), L"install.per-user");
  EXPECT_EQ(line.status, doctor::Status::kWarn);
  EXPECT_EQ(CommandsOf(line),
            L"reg delete \"HKCU\\Software\\Corvanta\\Lumora\\6.0\\Common\" /v \"InstallRoot\" /f\n"
            L"reg delete \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvanta Lumora\" /v "
            L"\"LocationRoot\" /f\n");
  // Now the machine records no installation, so the fix is no longer a deletion but a repair
  // through Windows Installer.
  facts.per_user.machine_has_installation = false;
  const Finding repair = LineOf(doctor::JudgeInstallation(facts), L"install.per-user");
  EXPECT_EQ(CommandsOf(repair),
            L"msiexec /i " + std::wstring(doctor::kModuleProductCode) + L" REINSTALL=ALL REINSTALLMODE=amus\n");
  // With no per-user values there is nothing to disregard: the line is ok although the trust
  // setting and the missing machine record are unchanged.
  facts.per_user.set_per_user.clear();
  EXPECT_EQ(LineOf(doctor::JudgeInstallation(facts), L"install.per-user").status, doctor::Status::kOk);
}

// With no reporter, the machine's reading explains it wherever it was made.
TEST(InstallationJudge, NoReporterIsExplainedByTheReadingThatCounted) {
  // The machine's reading explains the failure unless it was not made at all. In the first row the
  // user's read succeeded, and the line still has to speak of HKLM; the user's reading is told
  // only where the machine's is kNotRead.
  const struct {
    const char* name;
    InstallRootReading machine;
    InstallRootReading user;
    std::wstring says;
  } rows[] = {
      {"machine read, user read too", InstallRootReading::kNoKey, InstallRootReading::kRead,
       L"InstallRoot in HKLM gives none (the suite's key does not exist)"},
      {"machine read alone", InstallRootReading::kMissing, InstallRootReading::kNotRead,
       L"InstallRoot in HKLM gives none (the value does not exist)"},
      {"only the user's read", InstallRootReading::kNotRead, InstallRootReading::kEmpty,
       L"InstallRoot in HKCU gives none (the value is empty)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    doctor::ReporterFacts facts;
    facts.dll = kSupport;
    // The path where a reporter was looked for, next to the support copy. Nothing in the facts
    // says that one was found, so every row must fail.
    facts.found.beside = L"D:\\support\\dorederevoziva.exe";
    facts.found.machine_root.reading = row.machine;
    facts.found.user_root.reading = row.user;
    const Finding line = doctor::JudgeReporter(facts);
    EXPECT_EQ(line.status, doctor::Status::kFail);
    EXPECT_TRUE(Holds(line.finding, row.says)) << Narrow(line.finding);
    EXPECT_EQ(CommandsOf(line),
              L"msiexec /i " + std::wstring(doctor::kModuleProductCode) + L" REINSTALL=ALL REINSTALLMODE=amus\n");
  }
}

// The doctor says what the module made of the policy; it decides nothing
// of its own about whether a value was taken as written.
TEST(DumpJudge, ThePolicyLineFollowsTheModulesOwnReadingAndOffersEachChoiceOnALineOfItsOwn) {
  // Builds a policy as the module leaves it: the raw texts, the number it took, and whether it
  // fell back to a default for either value. The number and flags are given separately from the
  // text, so a judge that parsed the text again would disagree with the rows.
  auto policy_of = [](std::wstring full, std::wstring proportion, bool full_taken, bool proportion_taken, int read) {
    DumpPolicy policy;
    policy.full_dump.state = PolicyValue::State::kRead;
    policy.full_dump.type = REG_SZ;
    policy.full_dump.text = std::move(full);
    policy.ref_proportion.state = PolicyValue::State::kRead;
    policy.ref_proportion.type = REG_SZ;
    policy.ref_proportion.text = std::move(proportion);
    policy.proportion = read;
    policy.full_dump_default_taken = full_taken;
    policy.proportion_default_taken = proportion_taken;
    return policy;
  };
  const std::wstring key = L"\"HKCU\\Software\\Corvanta\\Lumora\\6.0\\Common\"";
  // "3abc" counts as good because the module took 3 from it. "eleven" was replaced by a default,
  // and the command writes the 3 that is in force. For "yes" three alternatives are expected,
  // setting 1, setting 0 or deleting the value, and nothing is offered for the refproportion of 7
  // that was read.
  const struct {
    const char* name;
    DumpPolicy policy;
    doctor::Status status;
    std::wstring commands;
  } rows[] = {
      {"3abc read as 3", policy_of(L"0", L"3abc", false, false, 3), doctor::Status::kOk, L""},
      {"refproportion the module did not read", policy_of(L"0", L"eleven", false, true, 3), doctor::Status::kWarn,
       L"reg add " + key + L" /v \"refproportion\" /t REG_SZ /d 3 /f\n"},
      {"fulldump the module did not read, refproportion kept", policy_of(L"yes", L"7", true, false, 7),
       doctor::Status::kWarn,
       L"reg add " + key + L" /v \"fulldump\" /t REG_SZ /d 1 /f\nreg add " + key +
           L" /v \"fulldump\" /t REG_SZ /d 0 /f\nreg delete " + key + L" /v \"fulldump\" /f\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    doctor::DumpFacts facts;
    facts.policy = row.policy;
    // A temporary directory that can be written to, so the policy is the only thing at fault in a
    // row.
    facts.temp.path = L"C:\\Temp\\";
    facts.probe_written = true;
    const Findings findings = doctor::JudgeDump(facts);
    const Finding& line = LineOf(findings, L"dump.policy");
    EXPECT_EQ(line.status, row.status) << Narrow(line.finding);
    EXPECT_EQ(CommandsOf(line), row.commands);
    EXPECT_FALSE(Holds(line.finding, L"not a number") && row.status == doctor::Status::kOk) << Narrow(line.finding);
    // Commands that are alternatives need a label each, since a reader who ran them one after
    // another would undo the first with the second.
    for (const doctor::Command& command : line.commands) EXPECT_FALSE(command.label.empty()) << "alternatives";
    ExpectPasteable(findings);
  }
}

TEST(DumpJudge, ATemporaryDirectoryMissingOrNotWritableGetsTheCommandsThatPointTmpElsewhere) {
  // Two ways to have no place for a dump: here no path was obtained at all, below there is a path
  // but the trial write was refused. Both need the same remedy.
  doctor::DumpFacts none;
  none.temp.problem = TempDirectoryProblem::kTooLong;
  doctor::DumpFacts refused;
  refused.temp.path = L"C:\\ReadOnly\\";
  refused.probe_error = ERROR_ACCESS_DENIED;
  for (const doctor::DumpFacts& facts : {none, refused}) {
    const Findings findings = doctor::JudgeDump(facts);
    const Finding& line = LineOf(findings, L"dump.temp");
    EXPECT_EQ(line.status, doctor::Status::kFail);
    // The directory is made before TMP is pointed at it. TMP is the variable to set because
    // Windows looks at it before TEMP. The percent signs are wanted here, as the shell must fill
    // in the user's own folder, and setx without /M writes to that user's environment.
    EXPECT_EQ(CommandsOf(line), L"mkdir \"%LOCALAPPDATA%\\Temp\"\nsetx TMP \"%LOCALAPPDATA%\\Temp\"\n");
    EXPECT_FALSE(line.commands.front().elevated) << "the crashing user's own variable";
  }
}

// A line with only what Verdict is tested on: check name, status and finding text. Rows that do
// not care about the text leave it empty.
Finding Made(const wchar_t* check, doctor::Status status, const std::wstring& text = L"") {
  Finding line;
  line.check = check;
  line.status = status;
  line.finding = text;
  return line;
}

// The verdict says what was shown: a program the module never claims, a
// simulation that was not made, the machine's fault before the doctor's
// own step.
TEST(Verdict, SaysHandledOnlyForWhatWasCheckedAndNamesTheMachinesCauseFirst) {
  using doctor::Status;
  const Findings checks = {Made(L"registration.machine", Status::kOk), Made(L"dump.temp", Status::kOk)};
  // Copies the passing base lines and appends the row's own, so `checks` stays unchanged for the
  // rows after it and for the check below the loop.
  auto with = [&checks](std::vector<Finding> more) {
    Findings all = checks;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An ok status alone is not enough for "handled": the claim line is also ok for an image the
  // module leaves alone, and that verdict must say so. Where dump.temp and simulate.crash both
  // fail, dump.temp is named, because the failed simulation merely follows from it.
  const struct {
    const char* name;
    Findings findings;
    std::wstring image;
    std::wstring says;
  } rows[] = {
      {"no simulation", checks, L"", L"a crash of the suite here is handled"},
      {"a suite image simulated", with({Made(L"simulate.crash", Status::kOk), Made(L"simulate.claim", Status::kOk)}),
       L"tavi.exe", L"a crash of tavi.exe here is handled"},
      {"an image the module does not claim",
       with({Made(L"simulate.crash", Status::kOk), Made(L"simulate.claim", Status::kOk, L"not claimed")}),
       L"notepad.exe", L"a crash of notepad.exe here: not one of the suite's programs"},
      {"an image of another program the module claimed all the same",
       with({Made(L"simulate.crash", Status::kOk), Made(L"simulate.claim", Status::kWarn, L"claimed: notepad.exe")}),
       L"notepad.exe", L"a crash of notepad.exe here is handled (1 warn to look at)"},
      {"a simulation refused", with({Made(L"simulate.crash", Status::kWarn, L"not simulated: others may write")}),
       L"tavi.exe", L"a crash of tavi.exe here: not simulated (simulate.crash: not simulated: others may write)"},
      {"a missing temporary directory and the simulation's copy",
       {Made(L"dump.temp", Status::kFail), Made(L"simulate.crash", Status::kFail)},
       L"tavi.exe",
       L"a crash of tavi.exe here: no dump is written (dump.temp)"},
      {"the simulation alone failed", with({Made(L"simulate.crash", Status::kFail)}), L"tavi.exe",
       L"a crash of tavi.exe here: the simulated crash could not be made (simulate.crash)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring verdict = doctor::Verdict(row.findings, row.image);
    // Only the beginning is compared, so the verdict may go on with further text.
    EXPECT_EQ(verdict.substr(0, row.says.size()), row.says) << Narrow(verdict);
    // A row whose expected text lacks the word must not find it anywhere in the verdict, also not
    // in the part that the comparison of the beginning leaves open.
    if (row.says.find(L"handled") == std::wstring::npos) {
      EXPECT_FALSE(Holds(verdict, L"handled")) << Narrow(verdict);
    }
  }
  // No simulation was made and notepad.exe is not a suite image, so the verdict must name every
  // image that is covered instead of speaking for this one.
  const std::wstring listed = doctor::Verdict(checks, L"notepad.exe");
  for (const wchar_t* image : SuiteImageNames) EXPECT_TRUE(Holds(listed, image)) << Narrow(listed);
}

TEST(Printable, EscapesWhatCouldStartOrReorderALineAndNothingElse) {
  // The last row holds U+2065 and U+206A, the neighbours of the escaped range U+2066 to U+2069,
  // and so catches a range that is one too wide at either end. Backslashes already in the text are
  // not doubled, as C:\x shows.
  ExpectEachMapped(doctor::Printable, {
                                          {L"plain C:\\x, Müller, \x4E2D", L"plain C:\\x, Müller, \x4E2D"},
                                          {L"a\r\nb\tc", L"a\\r\\nb\\tc"},
                                          {L"\x1B[1A", L"\\u001B[1A"},
                                          {L"\x7F\x85\x9B", L"\\u007F\\u0085\\u009B"},
                                          {L"\x202A\x202E", L"\\u202A\\u202E"},
                                          {L"\x2066\x2067\x2068\x2069", L"\\u2066\\u2067\\u2068\\u2069"},
                                          {L"\x200E\x200F", L"\\u200E\\u200F"},
                                          {L"\x2065\x206A", L"\x2065\x206A"},
                                      });
}

// What a played crash shows: every way the claim, the dump, the line and
// the reporter's start can go, each the one line that says so, and nothing
// judged past the step that ended it.
TEST(SimulationJudge, EachOutcomeOfThePlayIsItsOwnLineAndEndsWhereThePlayEnded) {
  // The result of a play in which everything went well. It returns a fresh value on each call, so
  // a row changes only the step it is about and cannot affect the next row.
  auto played = [] {
    host_play::HostPlayResult result;
    result.played = result.claimed = result.launch_called = true;
    // The line as the module gave it, with %ld still in place, and below it the line with the
    // numbers filled in. simulate.line reports the first, while simulate.launch reports the
    // second, which is the one that would be started.
    result.command_line = L"\"" + kInstall + L"\\dorederevoziva.exe\" -pid=%ld -event=%ld";
    result.filled = L"\"" + kInstall + L"\\dorederevoziva.exe\" -pid=12 -event=34";
    result.dump_path = L"C:\\Temp\\x.dmp";
    result.dump_exists = result.dump_is_minidump = true;
    result.started = result.event_signalled = true;
    result.exit_code = 0;
    return result;
  };
  struct Row {
    const char* name;
    std::wstring image;
    bool launch;
    // Applied to a fresh good result before judging. A step that ended the play early needs only
    // its own flag changed: the later fields still look good, and the judge must not go on to
    // them.
    std::function<void(host_play::HostPlayResult&)> change;
    // check -> status and a part of its finding; a check missing from the
    // list must have no line.
    std::vector<std::pair<std::wstring, std::pair<doctor::Status, std::wstring>>> lines;
  };
  using S = doctor::Status;
  const std::wstring ok_line = played().command_line;
  // An empty expected text means that only the status matters. Rows with `launch` false expect no
  // simulate.launch line. Where the line itself is unusable the start is not judged either,
  // although `started` is still true in the facts.
  const std::vector<Row> rows = {
      {"the module could not be played",
       L"tavi.exe",
       true,
       [](auto& r) { r.played = false; },
       {{L"simulate.claim", {S::kFail, L"could not be played: last line"}}}},
      {"a suite image not claimed",
       L"tavi.exe",
       true,
       [](auto& r) { r.claimed = false; },
       {{L"simulate.claim", {S::kFail, L"yet the module did not claim"}}}},
      {"another image not claimed",
       L"notepad.exe",
       true,
       [](auto& r) { r.claimed = false; },
       {{L"simulate.claim", {S::kOk, L"not claimed: notepad.exe"}}}},
      {"another image claimed",
       L"notepad.exe",
       false,
       [](auto&) {},
       {{L"simulate.claim", {S::kWarn, L"not one of the suite's images"}},
        {L"simulate.dump", {S::kOk, L"C:\\Temp\\x.dmp"}},
        {L"simulate.line", {S::kOk, ok_line}}}},
      {"the installer claimed",
       L"setup.exe",
       false,
       [](auto&) {},
       {{L"simulate.claim", {S::kOk, L"claimed: setup.exe"}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kOk, ok_line}}}},
      {"stood aside",
       L"tavi.exe",
       true,
       [](auto& r) { r.stood_aside = true; },
       {{L"simulate.claim", {S::kOk, L""}}, {L"simulate.line", {S::kOk, L"stood aside"}}}},
      {"WER's default",
       L"tavi.exe",
       true,
       [](auto& r) {
         // The module left the crash to WER's default after asking for 2000 characters. The size
         // must appear in the finding, and there must be no dump line.
         r.wer_default = true;
         r.size_back = 2000;
       },
       {{L"simulate.claim", {S::kOk, L""}}, {L"simulate.line", {S::kFail, L"a line of 2000 characters"}}}},
      {"no dump named",
       L"tavi.exe",
       false,
       [](auto& r) {
         // Path and flags are cleared together, since a dump that was never named cannot exist.
         // The next two rows keep the path and differ only in the flags, which separates a wrong
         // file from a missing one.
         r.dump_path.clear();
         r.dump_exists = r.dump_is_minidump = false;
       },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kFail, L"the line names no dump"}},
        {L"simulate.line", {S::kOk, ok_line}}}},
      {"a dump that is not a minidump",
       L"tavi.exe",
       false,
       [](auto& r) { r.dump_is_minidump = false; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kFail, L"is not a minidump"}},
        {L"simulate.line", {S::kOk, ok_line}}}},
      {"a dump not written",
       L"tavi.exe",
       false,
       [](auto& r) { r.dump_exists = r.dump_is_minidump = false; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kFail, L"was not written"}},
        {L"simulate.line", {S::kOk, ok_line}}}},
      {"an empty line",
       L"tavi.exe",
       true,
       [](auto& r) { r.command_line.clear(); },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kFail, L"gave an empty line"}}}},
      {"a line that names no program",
       L"tavi.exe",
       true,
       [](auto& r) { r.command_line = L"\"\" -pid=%ld -event=%ld"; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kFail, L"names no program"}}}},
      {"a line WER would garble",
       L"tavi.exe",
       true,
       [](auto& r) { r.fill_problem = L"a %s"; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kFail, L"would garble it (a %s)"}}}},
      {"the installer's line is not started",
       L"setup.exe",
       true,
       [](auto& r) { r.started = false; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kOk, ok_line}},
        {L"simulate.launch", {S::kWarn, L"not started: the line restarts the crashed installer"}}}},
      {"the reporter did not start",
       L"tavi.exe",
       true,
       [](auto& r) { r.started = false; },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kOk, ok_line}},
        {L"simulate.launch", {S::kFail, L"-pid=12 -event=34 did not start"}}}},
      {"the reporter started, the event unsignalled and still running",
       L"tavi.exe",
       true,
       [](auto& r) {
         // STILL_ACTIVE is what GetExitCodeProcess gives for a process that has not ended, so it
         // must be told as "still running" and not as an exit code. The reporter did start, which
         // makes this a warning and not a failure.
         r.event_signalled = false;
         r.exit_code = STILL_ACTIVE;
       },
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kOk, ok_line}},
        {L"simulate.launch", {S::kWarn, L"the event was not signalled; still running"}}}},
      {"the reporter confirmed",
       L"tavi.exe",
       true,
       [](auto&) {},
       {{L"simulate.claim", {S::kOk, L""}},
        {L"simulate.dump", {S::kOk, L""}},
        {L"simulate.line", {S::kOk, ok_line}},
        {L"simulate.launch", {S::kOk, L"the event was signalled; exit code 0"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    doctor::SimulateOptions options;
    options.image = row.image;
    options.dll = kDll;
    options.launch = row.launch;
    host_play::HostPlayResult result = played();
    row.change(result);
    // The two texts stand for the module's output. The row that could not be played expects the
    // last of them in its finding, as the one closest to the failure.
    const Findings findings = doctor::JudgeSimulation(options, result, {L"first line", L"last line"});
    // Stops the row's checks if the counts differ, because the loop indexes both lists together.
    // This is also what catches a line that should not be there.
    ASSERT_EQ(findings.size(), row.lines.size());
    for (size_t i = 0; i < row.lines.size(); ++i) {
      const auto& [check, expected] = row.lines[i];
      SCOPED_TRACE(Narrow(check));
      // Lines are compared by position and not through LineOf, so their order is checked too:
      // claim, dump, line, launch.
      EXPECT_EQ(findings[i].check, check);
      EXPECT_EQ(findings[i].status, expected.first);
      EXPECT_TRUE(Holds(findings[i].finding, expected.second)) << Narrow(findings[i].finding);
    }
  }
}

}  // namespace
}  // namespace lumora::test
