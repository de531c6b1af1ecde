// The support desk's pair: --save-settings on the customer's machine, and
// --settings-from on another. The customer's machine is a registry sandbox
// seen by sandboxed_doctor.exe as its own; the file it saves is judged by
// the shipped lumorawer-doctor.exe, which reads nothing of the machine it
// runs on. The same registry must give the same registry lines in both
// runs; what needs the customer's files or processes is "not checked here";
// and a file that is not what --save-settings writes is a finding, never a
// crash or a command.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_play/output_line.h"
#include "lumora/wer_suite.h"
#include "support/chain_run.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

using nlohmann::json;

// Runs the doctor as real processes and compares their reports. CustomerMachine builds an
// installation in a registry sandbox, where the sandboxed doctor first saves a settings file and
// then reports on the same registry; the shipped doctor judges that file, and Parsed and LinesOf
// turn both JSON reports into maps keyed by check name. Build has to succeed before Run means
// anything, and the registry must stay unchanged between saving and reporting. The later tests use
// no customer machine: they write settings files by hand with SettingsText and HexOfText, to reach
// registry views and malformed input that a sandbox does not give.
constexpr wchar_t kSuiteKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";
// Also serves as a prefix: the tests append a subkey or value name with its own backslash, so this
// must not end in one.
constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";

// The customer's machine: an installation registered per machine, and the
// doctor's own build that takes the sandbox for this machine's registry.
struct CustomerMachine {
  // Members are initialised in the order they are declared, and the paths below are built from dir
  // and from each other. Moving dll or doctor above program would read a string that is not
  // constructed yet.
  ScratchDir dir{L"settings"};
  RegistrySandbox registry;
  std::wstring root = dir.Make(L"Lumora");
  std::wstring program = dir.Make(L"Lumora\\lumora6");
  std::wstring dll = program + L"\\lumorawer.dll";
  std::wstring doctor = program + L"\\sandboxed_doctor.exe";

  // The chain stops at the first step that fails and gives false, so callers assert the result
  // before they run anything. The last step registers the module the way WER expects it: the DLL's
  // full path is the value's name, and its data is a DWORD 0.
  bool Build() {
    return registry.ok() && CopyFileTo(BinPath(L"lumorawer.dll"), dll) &&
           CopyFileTo(BinPath(L"dorederevoziva.exe"), program + L"\\dorederevoziva.exe") &&
           CopyFileTo(BinPath(L"sandboxed_doctor.exe"), doctor) &&
           SetString(registry.machine(), kSuiteKey, L"InstallRoot", root) == ERROR_SUCCESS &&
           SetDword(registry.machine(), suite::kWerModulesKey, dll, 0) == ERROR_SUCCESS;
  }
  // Only the doctor's path is quoted here. The arguments are appended as they stand, so a caller
  // whose path may hold spaces has to quote it.
  ChainRun Run(const std::wstring& arguments) const {
    return RunChain(L"\"" + doctor + L"\" --sandbox " + registry.root() + L" " + arguments, dir);
  }
};

// The shipped doctor, elsewhere, on a file.
ChainRun JudgeElsewhere(const ScratchDir& dir, const std::wstring& file) {
  // No --sandbox is passed, so all this process can know of the customer's registry comes from the
  // file. The --json is fixed here because the callers hand the output to Parsed; a test of the
  // text report needs its own command line.
  return RunChain(L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" --json --settings-from \"" + file + L"\"", dir);
}

// get<std::string>() throws on any other type, so a null or a number becomes a marker text
// instead. A comparison then fails and shows the marker, and the test goes on.
std::wstring Text(const json& value) {
  return value.is_string() ? host_play::Widen(value.get<std::string>()) : std::wstring(L"<not a string>");
}

// check -> the line, from a --json report.
std::map<std::wstring, json> LinesOf(const json& document) {
  // Output that is no report gives an empty map, so the callers' count checks fail before at() can
  // throw. When two findings carry the same check name the later one replaces the earlier, so a
  // count of 1 shows that a line is present, not that it was reported once.
  std::map<std::wstring, json> lines;
  if (!document.is_object() || !document["findings"].is_array()) return lines;
  for (const json& item : document["findings"]) lines[Text(item["check"])] = item;
  return lines;
}

// The false argument turns parse exceptions off: bad output becomes a discarded value, which is no
// object and fails the expectation with the transcript. The whole output has to be one JSON
// document, so a stray line of text before or after it fails too.
json Parsed(const ChainRun& run) {
  const json document = json::parse(host_play::Narrow(run.Text()), nullptr, false);
  EXPECT_TRUE(document.is_object()) << run.Transcript();
  return document;
}

// The lines that read only the registry, and those that need the machine.
const wchar_t* const kRegistryLines[] = {L"registration.machine", L"registration.user", L"wer.disabled",
                                         L"wer.excluded", L"dump.policy"};
// The text report test below expects 7 lines not checked here while this list names six, so the
// list is not the whole set of skipped lines.
const wchar_t* const kMachineLines[] = {L"module",           L"install.writable", L"install.per-user",
                                        L"install.reporter", L"install.dbghelp",  L"dump.temp"};

// Each case changes one thing in a fresh installation, saves the settings, and has the same
// registry judged twice: directly by the sandboxed doctor, and through the file by the shipped
// one. The expected findings are not spelled out; the direct run supplies them, so a change of
// wording in the doctor needs no change here.
TEST(SavedSettings, JudgedElsewhereTheRegistryLinesAreThoseOfTheMachineAndItsFilesAreNotCheckedHere) {
  const struct {
    const char* name;
    // Applied after Build and before anything is saved. It returns whether the change took effect,
    // comparing the registry calls' result with 0, which is ERROR_SUCCESS, so that a case whose
    // setup failed cannot pass as the unchanged installation.
    std::function<bool(CustomerMachine&)> Change;
  } cases[] = {
      {"as installed", [](CustomerMachine&) { return true; }},
      {"registered as REG_SZ",
       [](CustomerMachine& m) { return SetString(m.registry.machine(), suite::kWerModulesKey, m.dll, L"0") == 0; }},
      {"not registered",
       [](CustomerMachine& m) { return DeleteTree(m.registry.machine(), suite::kWerModulesKey) == 0; }},
      {"registered per user only",
       [](CustomerMachine& m) {
         // Build has registered the module per machine already, so that key has to go first;
         // otherwise the module would be registered in both hives.
         return DeleteTree(m.registry.machine(), suite::kWerModulesKey) == 0 &&
                SetDword(m.registry.user(), suite::kWerModulesKey, m.dll, 0) == 0;
       }},
      {"WER switched off per user",
       [](CustomerMachine& m) { return SetDword(m.registry.user(), kWerKey, L"Disabled", 1) == 0; }},
      {"WER switched off as a REG_SZ, which WER does not read",
       [](CustomerMachine& m) { return SetString(m.registry.machine(), kWerKey, L"Disabled", L"1") == 0; }},
      {"an image excluded",
       [](CustomerMachine& m) {
         // An exclusion is a value named after the image, in a subkey of the WER key; the 1 is
         // what switches it on.
         return SetDword(m.registry.machine(), std::wstring(kWerKey) + L"\\ExcludedApplications", L"TAVI.exe", 1) == 0;
       }},
      {"a policy the module does not take as written",
       [](CustomerMachine& m) {
         // Neither text is a plain number: one is a word, the other starts with a digit and goes
         // on with letters. Both have to survive the file exactly for the two findings to agree.
         return SetString(m.registry.user(), kSuiteKey, L"fulldump", L"yes") == 0 &&
                SetString(m.registry.user(), kSuiteKey, L"refproportion", L"3abc") == 0;
       }},
      {"a policy value longer than the module reads, and than the file keeps",
       [](CustomerMachine& m) {
         // 40000 characters are 80000 bytes, above the 65536 bytes of data that a settings file
         // may hold for one value. The size passed on counts the characters only, so the value is
         // stored without a terminating NUL.
         const std::wstring text(40000, L'1');
         return SetRaw(m.registry.user(), kSuiteKey, L"fulldump", REG_SZ, text.c_str(),
                       static_cast<DWORD>(text.size() * sizeof(wchar_t))) == 0;
       }},
      {"full dumps",
       [](CustomerMachine& m) { return SetString(m.registry.user(), kSuiteKey, L"fulldump", L"1") == 0; }},
  };
  for (const auto& c : cases) {
    // A failing ASSERT leaves the whole test, not just this round, so the later cases do not run
    // then; the trace tells which case stopped it.
    SCOPED_TRACE(c.name);
    CustomerMachine machine;
    ASSERT_TRUE(machine.Build());
    ASSERT_TRUE(c.Change(machine));
    // The file lies in this case's own scratch folder. A name shared between cases would make the
    // second save fail, since --save-settings refuses a file that exists.
    const std::wstring file = machine.dir.Join(L"lumora-settings.json");
    const ChainRun saved = machine.Run(L"--save-settings " + file);
    ASSERT_EQ(saved.exit_code, 0u) << saved.Transcript();
    ASSERT_TRUE(FileExists(file));
    // Run after the save, on the registry the file was made from. Any registry write put between
    // the two runs would make the reports differ for a reason that is not the doctor's.
    const json there = Parsed(machine.Run(L"--json"));
    ScratchDir desk(L"settings-desk");
    const ChainRun run = JudgeElsewhere(desk, file);
    SCOPED_TRACE(run.Transcript());
    const json here = Parsed(run);
    const std::map<std::wstring, json> mine = LinesOf(there);
    const std::map<std::wstring, json> judged = LinesOf(here);
    for (const wchar_t* check : kRegistryLines) {
      SCOPED_TRACE(host_play::Narrow(check));
      // Presence is asserted in both maps first, because at() throws for a check that is missing.
      ASSERT_EQ(mine.count(check), 1u);
      ASSERT_EQ(judged.count(check), 1u);
      EXPECT_EQ(judged.at(check)["status"], mine.at(check)["status"]);
      EXPECT_EQ(judged.at(check)["finding"], mine.at(check)["finding"]);
    }
    for (const wchar_t* check : kMachineLines) {
      SCOPED_TRACE(host_play::Narrow(check));
      ASSERT_EQ(judged.count(check), 1u);
      EXPECT_EQ(Text(judged.at(check)["status"]), L"skip");
      // The prefix is 18 characters long, its last space included. What follows is the reason,
      // which differs from line to line and is not compared.
      EXPECT_EQ(Text(judged.at(check)["finding"]).substr(0, 18), L"not checked here: ");
    }
    EXPECT_EQ(Text(judged.at(L"settings.file")["status"]), L"ok");
    // A FAIL there is a FAIL here; the all-clear is never "handled".
    EXPECT_EQ(run.exit_code, static_cast<DWORD>(there.value("exit_code", -1)));
    const std::wstring verdict = Text(here["summary"]["verdict"]);
    EXPECT_EQ(verdict.find(L" is handled"), std::wstring::npos) << host_play::Narrow(verdict);
    // Who and what the file describes, not the desk's machine.
    wchar_t user[257] = {};
    DWORD user_size = 257;
    ASSERT_TRUE(::GetUserNameW(user, &user_size));
    // On success GetUserNameW sets the size to the characters written including the NUL, hence the
    // - 1.
    const std::wstring account = L"\\" + std::wstring(user, user_size - 1);
    const std::wstring saved_user = Text(here["os"]["user"]);
    // Guards the unsigned subtraction below, which would wrap for a shorter name. Only the end is
    // compared, since the saved name has a domain or computer in front: of OFFICE\anna, 11
    // characters, the last 5 are \anna.
    ASSERT_GE(saved_user.size(), account.size());
    EXPECT_EQ(saved_user.substr(saved_user.size() - account.size()), account) << "the account that saved them";
    EXPECT_EQ(here["os"]["build"], there["os"]["build"]);
    EXPECT_EQ(here["registry"].value("source", ""), "saved settings");
    // The sandbox hides the system's own record of the name: the session's.
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    const DWORD size = ::GetEnvironmentVariableW(L"COMPUTERNAME", computer, MAX_COMPUTERNAME_LENGTH + 1);
    // 0 means that the variable is not set, and the comparison below would then be with an empty
    // name. On success the size leaves out the NUL, so it is used as it is.
    ASSERT_GT(size, 0u);
    EXPECT_EQ(Text(here["registry"]["computer"]), std::wstring(computer, size));
  }
}

TEST(SavedSettings, TheTextReportSaysWhoseMachineItDescribes) {
  CustomerMachine machine;
  ASSERT_TRUE(machine.Build());
  const std::wstring file = machine.dir.Join(L"lumora-settings.json");
  ASSERT_EQ(machine.Run(L"--save-settings " + file).exit_code, 0u);
  // Built by hand because JudgeElsewhere would add --json, and it is the wording of the text
  // report that is held here.
  const ChainRun run =
      RunChain(L"\"" + BinPath(L"lumorawer-doctor.exe") + L"\" --settings-from \"" + file + L"\"", machine.dir);
  SCOPED_TRACE(run.Transcript());
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  const DWORD size = ::GetEnvironmentVariableW(L"COMPUTERNAME", computer, MAX_COMPUTERNAME_LENGTH + 1);
  ASSERT_GT(size, 0u);
  const std::wstring name(computer, size);
  // The doctor's version is part of the expected header, so a new version number has to be entered
  // here as well.
  EXPECT_TRUE(run.Find(L"lumorawer-doctor 6.0.0.0: what would happen to a crash of the Lumora suite on " + name +
                       L" (by its saved settings), and why"));
  EXPECT_TRUE(run.Find(L"settings: saved on " + name + L" (" + file + L"): every line describes that machine"));
  EXPECT_FALSE(run.Find(L"user:   unknown"));
  EXPECT_TRUE(run.Find(L"result: 0 FAIL, "));
  EXPECT_NE(run.After(L"result: ").find(L", 7 not checked here"), std::wstring::npos);
  // The verdict is compared whole. Its 7 and its 1 warn follow from the checks the doctor has and
  // from the registry that Build leaves, so a new check or a change to Build can alter them.
  EXPECT_EQ(run.After(L"verdict: "),
            L"a crash of the suite on " + name +
                L" (by its saved settings): nothing checked stops it, but 7 lines need that machine's files or "
                L"processes and were not checked here (1 warn to look at)");
}

TEST(SavedSettings, AFileIsNeverWrittenThrough) {
  CustomerMachine machine;
  ASSERT_TRUE(machine.Build());
  const std::wstring file = machine.dir.Join(L"taken.json");
  // The content is no settings file, so the byte comparisons after each refusal would show a
  // truncated, replaced or appended file.
  ASSERT_TRUE(WriteTextFile(file, "someone else's"));
  const ChainRun run = machine.Run(L"--save-settings " + file);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_TRUE(run.Find(L"lumorawer-doctor: settings not saved: " + file + L" exists already: name a new file"))
      << run.Transcript();
  EXPECT_EQ(ReadFileBytes(file), "someone else's");
  // Under --json a script reads what was saved, or why not.
  const json refused = Parsed(machine.Run(L"--json --save-settings " + file));
  // The default for a missing field is chosen to differ from the expected value: 0 where 1 is
  // expected, and -1 further down where 0 is. A report without the field therefore fails.
  EXPECT_EQ(refused.value("exit_code", 0), 1);
  EXPECT_EQ(Text(refused["error"]), file + L" exists already: name a new file");
  EXPECT_EQ(ReadFileBytes(file), "someone else's");
  const std::wstring fresh = machine.dir.Join(L"fresh.json");
  // The switches come in the other order than in the refused run, so --json has to be recognised
  // after the file name too.
  const json saved = Parsed(machine.Run(L"--save-settings " + fresh + L" --json"));
  EXPECT_EQ(saved.value("exit_code", -1), 0);
  EXPECT_EQ(Text(saved["saved"]), fresh);
  EXPECT_EQ(json::parse(ReadFileBytes(fresh), nullptr, false).value("format", ""), "lumorawer-doctor settings");
}

// A settings file whose every key and value is given: `keys` is the JSON of
// the key list.
std::string SettingsText(const std::string& keys, const std::string& machine = R"({"computer": "PC-17",
    "user": "OFFICE\\anna", "elevated": false, "build": 19045, "windows_bits": 32, "wow64": false,
    "temp_directory": "C:\\Temp\\"})") {
  // Both arguments are pasted in as raw JSON, with nothing escaped, so backslashes in paths must
  // be doubled already. The default machine is a 32-bit Windows with one registry, whose keys
  // carry an empty view; a test that names the views 32 and 64 has to pass a machine of its own.
  return R"({"format": "lumorawer-doctor settings", "format_version": 1, "doctor_version": "6.0.0.0", "machine": )" +
         machine + R"(, "keys": )" + keys + "}";
}

// UTF-16LE bytes of `text` with its NUL, in hexadecimal, as a REG_SZ holds them.
std::string HexOfText(const std::wstring& text) {
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  // Runs one step past the end so that the terminating NUL is written too; an empty text gives
  // "0000".
  for (size_t i = 0; i <= text.size(); ++i) {
    const wchar_t c = i < text.size() ? text[i] : L'\0';
    // The low byte goes first, as UTF-16LE has it, and within a byte the high digit. L"3" is
    // 0x0033 and becomes "3300", with the NUL "33000000".
    for (const unsigned byte : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
  }
  return hex;
}

// A 64-bit Windows keeps HKLM\Software in two views, saved apart: what is in
// one of them only is judged as on that machine, with the view named.
TEST(SavedSettings, TheTwoViewsOfA64BitWindowsAreJudgedApart) {
  // The doubled backslashes are JSON escapes, since these raw strings are pasted into the file's
  // text. The doctor reads single ones, which is why the expected finding below is made from
  // kWerKey instead.
  const std::string modules = R"(Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules)";
  const std::string wer = R"(Software\\Microsoft\\Windows\\Windows Error Reporting)";
  const std::string dll = R"(C:\\Program Files (x86)\\Corvanta\\Lumora\\lumora6\\lumorawer.dll)";
  const std::string keys = R"([
      {"hive": "HKLM", "view": "32", "path": ")" +
                           modules + R"(", "exists": true, "values": []},
      {"hive": "HKLM", "view": "64", "path": ")" +
                           modules + R"(", "exists": true, "values": [
         {"name": ")" + dll +
                           R"(", "type": 4, "data": "00000000"}]},
      {"hive": "HKLM", "view": "32", "path": ")" +
                           wer + R"(", "exists": false, "values": []},
      {"hive": "HKLM", "view": "64", "path": ")" +
                           wer + R"(", "exists": true, "values": [
         {"name": "Disabled", "type": 4, "data": "01000000"}]}])";
  ScratchDir desk(L"settings-views");
  const std::wstring file = desk.Join(L"settings.json");
  // The machine has to be 64-bit with wow64 true for the two views to be accepted. On the default
  // machine a key that names a view is left out, as the row on keys of the wrong types shows.
  ASSERT_TRUE(WriteTextFile(file, SettingsText(keys, R"({"computer": "PC-17", "user": "OFFICE\\anna",
      "elevated": false, "build": 19045, "windows_bits": 64, "wow64": true, "temp_directory": "C:\\Temp\\"})")));
  const ChainRun run = JudgeElsewhere(desk, file);
  SCOPED_TRACE(run.Transcript());
  const json document = Parsed(run);
  const std::map<std::wstring, json> lines = LinesOf(document);
  ASSERT_EQ(lines.count(L"registration.machine"), 1u);
  EXPECT_EQ(Text(lines.at(L"registration.machine")["status"]), L"warn");
  EXPECT_NE(Text(lines.at(L"registration.machine")["finding"])
                .find(L"listed under HKLM (64-bit view) only, not under HKLM (32-bit view)"),
            std::wstring::npos);
  ASSERT_EQ(lines.count(L"wer.disabled"), 1u);
  EXPECT_EQ(Text(lines.at(L"wer.disabled")["status"]), L"FAIL");
  EXPECT_NE(Text(lines.at(L"wer.disabled")["finding"])
                .find(L"HKLM (64-bit view)\\" + std::wstring(kWerKey) + L"\\Disabled = 1"),
            std::wstring::npos);
  // Checked before the lookup below, because indexing a const json with a key it lacks is not
  // allowed.
  ASSERT_TRUE(lines.at(L"wer.disabled").contains("commands"));
  // The setting is in the 64-bit view only, so the command has to name that view: a 32-bit reg.exe
  // works on the 32-bit one by default and would miss the value.
  EXPECT_NE(Text(lines.at(L"wer.disabled")["commands"][0]["command"]).find(L"/reg:64"), std::wstring::npos);
  EXPECT_EQ(document["os"].value("windows_bits", 0), 64);
  EXPECT_EQ(document["os"].value("wow64", false), true);
}

TEST(SavedSettings, AHostileFileIsAFindingNeverACrashNorACommand) {
  const std::string modules = host_play::Narrow(suite::kWerModulesKey);
  // Doubles backslashes so that a path can stand inside a JSON string. Quotes are left as they
  // are, so it suits plain paths only.
  auto escaped = [](std::string text) {
    std::string out;
    for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  };
  // Written with single backslashes because it goes through escaped; the names typed straight into
  // the JSON below are doubled by hand.
  const std::string share_dll = R"(\\server\share\lumora6\lumorawer.dll)";
  // A registration the machine lacks, a share as its installation, and names
  // made to run commands if pasted.
  const std::string hostile_keys = R"([{"hive": "HKLM", "view": "", "path": ")" + escaped(modules) +
                                   R"(", "exists": true, "values": [
            {"name": ")" + escaped(share_dll) +
                                   R"(", "type": 1, "data": "3000"},
            {"name": "%COMSPEC%\\x\\lumorawer.dll\" & echo pasted & \"", "type": 4, "data": "00000000"}]},
          {"hive": "HKLM", "view": "", "path": "Software\\Corvanta\\Lumora\\6.0\\Common", "exists": true, "values": [
            {"name": "InstallRoot", "type": 1, "data": ")" +
                                   HexOfText(L"\\\\server\\share") + R"("}]},
          {"hive": "HKCU", "view": "", "path": "Software\\Corvanta\\Lumora\\6.0\\Common", "exists": true, "values": [
            {"name": "InstallRoot", "type": 2, "data": ")" +
                                   HexOfText(L"%USERPROFILE%\\evil") + R"("},
            {"name": "refproportion", "type": 1, "data": ")" +
                                   HexOfText(L"3 & echo pasted") + R"("},
            {"name": "fulldump", "type": 1, "data": ")" +
                                   HexOfText(L"%evil%") + R"("}]}])";
  // Several rows sit just past a limit. The nested row is 400000 bytes, under 1 MB, so its depth
  // is what refuses it; the large one is valid JSON padded past 1 MB. 1025 characters exceed the
  // 1024 allowed for a machine fact, and 2 * 65536 + 2 hexadecimal digits are 65537 bytes, one too
  // many.
  const struct {
    const char* name;
    std::string text;
    // Each row expects 1, also those whose file is only a warn, so the exit code does not tell a
    // refused file from one read in part; file_status does.
    DWORD exit_code;
    const char* file_status;              // of settings.file
    // Keys and values are numbered from 1, and duplicates are found without regard to case. In key
    // #6 the value TMP, #5, is accepted, so tmp, #6, is a second one. Key #5 names the same key as
    // #6 but was left out itself, so #6 counts as the first copy and #7 as the second.
    std::vector<std::wstring> file_says;  // parts of its finding
  } cases[] = {
      {"not JSON", "{\"format\": \"lumorawer-doctor settings\", ", 1, "FAIL", {L"not a settings file: not JSON"}},
      {"not UTF-8",
       "{\"format\": \"lumorawer-doctor settings\xff\", \"format_version\": 1, \"keys\": []}",
       1,
       "FAIL",
       {L"not a settings file: not JSON"}},
      // A file opened and saved in Notepad starts with a byte order mark.
      {"edited in Notepad",
       "\xef\xbb\xbf" + SettingsText("[]"),
       1,
       "warn",
       {L"saved by lumorawer-doctor 6.0.0.0 on PC-17; not in the file"}},
      {"empty", "", 1, "FAIL", {L"not a settings file: not JSON"}},
      {"JSON of something else",
       R"({"tool": "lumorawer-doctor", "exit_code": 0})",
       1,
       "FAIL",
       {L"JSON without \"format\": \"lumorawer-doctor settings\""}},
      {"a later format",
       R"({"format": "lumorawer-doctor settings", "format_version": 2, "keys": []})",
       1,
       "FAIL",
       {L"a settings file of another format version (this doctor reads version 1)"}},
      {"a version that is text",
       R"({"format": "lumorawer-doctor settings", "format_version": "1", "keys": []})",
       1,
       "FAIL",
       {L"another format version"}},
      {"nested beyond any settings file",
       std::string(200000, '[') + std::string(200000, ']'),
       1,
       "FAIL",
       {L"nested deeper than one ever is"}},
      {"larger than a settings file ever is",
       SettingsText("[]") + std::string(1100000, ' '),
       1,
       "FAIL",
       {L"is larger than a settings file ever is (1 MB): not read"}},
      {"no keys",
       R"({"format": "lumorawer-doctor settings", "format_version": 1})",
       1,
       "FAIL",
       {L"not a settings file: no list of keys"}},
      {"keys of the wrong types",
       SettingsText(R"([7, {"hive": "HKEY_CLASSES_ROOT", "path": "x"},
          {"hive": "HKLM", "view": "64", "path": "Software\\Corvanta\\Lumora\\6.0\\Common", "exists": true, "values": []},
          {"hive": "HKLM", "view": "", "path": "Software\\Elsewhere", "exists": true, "values": []},
          {"hive": "HKCU", "view": "", "path": "Environment", "exists": "yes", "values": []},
          {"hive": "HKCU", "view": "", "path": "Environment", "exists": true, "values": [
             {"name": 5, "type": 1, "data": "00"}, {"name": "TMP", "type": "REG_SZ", "data": "00"},
             {"name": "TEMP", "type": 1, "data": "zz"}, {"name": "TEMP", "type": 1, "data": "0"},
             {"name": "TMP", "type": 1, "data": "43000000"}, {"name": "tmp", "type": 1, "data": "44000000"},
             {"name": "TEMP", "type": 4294967296, "data": "00"}, "TEMP",
             {"name": "TEMP", "type": 1, "data": ")" +
                    std::string(2 * 65536 + 2, '0') + R"("}]},
          {"hive": "HKCU", "view": "", "path": "environment", "exists": true, "values": []},
          {"hive": "HKCU", "view": "", "path": "Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules", "exists": true, "values": 3}])"),
       1,
       "warn",
       {L"key #1 left out: not an object", L"key #2 left out: its hive is neither HKLM nor HKCU",
        L"key #3 left out: it names a view where the machine has one registry",
        L"key #4 left out: not a key the doctor reads", L"key #5 left out: exists is not true or false",
        L"key #6 value #1 left out: its name is not a text of up to 16383 characters",
        L"key #6 value #2 left out: its type is not a registry type's number",
        L"key #6 value #3 left out: its data is not hexadecimal bytes (at most 65536)",
        L"key #6 value #4 left out: its data is not hexadecimal bytes (at most 65536)",
        L"key #6 value #6 left out: a second value of the name tmp",
        L"key #6 value #7 left out: its type is not a registry type's number",
        L"key #6 value #8 left out: not an object",
        L"key #6 value #9 left out: its data is not hexadecimal bytes (at most 65536)",
        L"key #7 left out: a second copy of that key", L"key #8 left out: its values are not a list of at most 4096"}},
      {"machine facts of the wrong types",
       SettingsText("[]", R"({"computer": 17, "user": ["x"], "build": -1,
          "elevated": "yes", "windows_bits": 16, "wow64": null, "temp_directory": {}})"),
       1,
       "warn",
       {L"machine.computer is not a text of up to 1024 characters: unknown",
        L"machine.user is not a text of up to 1024 characters: unknown",
        L"machine.temp_directory is not a text of up to 1024 characters: unknown",
        L"machine.elevated is not true or false", L"machine.wow64 is not true or false: one view read",
        L"machine.build is not a number: unknown", L"machine.windows_bits is neither 32 nor 64"}},
      {"a machine fact too long",
       SettingsText("[]", R"({"computer": ")" + std::string(1025, 'x') + R"(",
          "user": "u", "elevated": false, "build": 1, "windows_bits": 32, "wow64": false, "temp_directory": "t"})"),
       1,
       "warn",
       {L"machine.computer is not a text of up to 1024 characters: unknown"}},
      {"a share, %-names and a pasted command",
       SettingsText(hostile_keys),
       1,
       "warn",
       {L"not in the file, so read as keys that do not exist: HKCU\\" + std::wstring(suite::kWerModulesKey)}},
  };
  ScratchDir desk(L"settings-hostile");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use this one path, so the previous row's file is deleted before the next is
    // written. In the first round there is nothing to delete, and the result is ignored.
    const std::wstring file = desk.Join(L"settings.json");
    ::DeleteFileW(file.c_str());
    ASSERT_TRUE(WriteTextFile(file, c.text));
    const ChainRun run = JudgeElsewhere(desk, file);
    SCOPED_TRACE(run.Transcript());
    EXPECT_EQ(run.exit_code, c.exit_code);
    const json document = Parsed(run);
    const std::map<std::wstring, json> lines = LinesOf(document);
    ASSERT_EQ(lines.count(L"settings.file"), 1u);
    EXPECT_EQ(lines.at(L"settings.file").value("status", ""), c.file_status);
    const std::wstring file_line = Text(lines.at(L"settings.file")["finding"]);
    for (const std::wstring& part : c.file_says)
      EXPECT_NE(file_line.find(part), std::wstring::npos) << host_play::Narrow(part);
    // Converted to std::string so that the text is compared and not two pointers.
    if (std::string(c.file_status) == "FAIL") {
      EXPECT_EQ(lines.size(), 1u) << "nothing else is judged";
    }
    // Goes over the lines of each row, not just the one with planted text. Only advice and
    // commands are searched: a finding may quote the file, as the Notepad row expects with PC-17.
    for (const auto& [check, line] : lines) {
      SCOPED_TRACE(host_play::Narrow(check));
      std::wstring advice = Text(line["advice"]);
      if (line.contains("commands")) {
        // Commands are joined to the advice so that one search covers both. A line with commands
        // but no advice would start with the line break and fail the prefix check below.
        for (const json& command : line["commands"]) advice += L"\n" + Text(command["command"]);
      }
      // Advice is a command for the machine that saved the file, made of the
      // doctor's own words: no text of the file in it.
      for (const wchar_t* planted : {L"server", L"%", L"echo", L"evil", L"PC-17"})
        EXPECT_EQ(advice.find(planted), std::wstring::npos) << host_play::Narrow(advice);
      if (!advice.empty() && check != L"settings.file") {
        // The prefix is 37 characters long. Lines without advice are passed over, and
        // settings.file is exempt because it speaks of the file itself.
        EXPECT_EQ(advice.substr(0, 37), L"on the machine the settings come from");
      }
      EXPECT_FALSE(line.contains("path")) << "a path of that machine is no path here";
    }
  }
}

}  // namespace
}  // namespace lumora::test
