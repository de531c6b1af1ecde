// The reporter's command line and its module code: the pure pieces from
// tables, the whole line from real puppets under the suite's image names.
// Lines that start with the reporter's path are built by the reporter probe
// in a folder of the test's own, so that no reporter lies beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process_snapshot.h"
#include "common/scoped_resource.h"
#include "reporter/reporter_command_line.h"
#include "reporter/reporter_internal.h"
#include "support/reporter_probe_run.h"
#include "support/child_process.h"
#include "host_play/wer_host_play.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

using namespace std::string_literals;

// The rows fix three rules. Only the space character cuts, so quotes, tabs and line ends stay
// inside a token. Each space closes a token, even an empty one, while what follows the last space
// counts only if it is not empty: "a " gives one token, "a  " gives "a" and an empty one. The text
// ends at its first zero.
TEST(SplitAtSpaces, CutsAtEachBlankAndNowhereElse) {
  struct SplitCase {
    std::wstring text;
    std::vector<std::wstring> tokens;
  };
  // The s suffix on two rows keeps the characters after an embedded zero. Without it the string
  // would be built only up to that zero, and the row would no longer test where the splitter
  // stops.
  const SplitCase cases[] = {
      {L"", {}},
      {L"tavi.exe", {L"tavi.exe"}},
      {L"tavi.exe /gelm", {L"tavi.exe", L"/gelm"}},
      {L"a  b", {L"a", L"", L"b"}},
      {L" a", {L"", L"a"}},
      {L"a ", {L"a"}},
      {L"a  ", {L"a", L""}},
      {L" ", {L""}},
      {L"\"C:\\My Apps\\tavi.exe\" /gelm", {L"\"C:\\My", L"Apps\\tavi.exe\"", L"/gelm"}},
      {L"a\tb\r\nc", {L"a\tb\r\nc"}},
      {L"a /gelm\0 /drell"s, {L"a", L"/gelm"}},
      {L"\0a b"s, {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(c.tokens, SplitAtSpaces(c.text)) << testing::PrintToString(c.text);
  }
}

// The first token is skipped as the program. Each later token loses its first character, whatever
// it is, and the rest is compared with the known codes without regard to case, so "xtavi" gives
// "tavi". With two or more tokens and no match the given base name is the answer; with fewer than
// two it is "zentharion".
TEST(ModuleCodeFromCommandLine, FirstKnownSwitchAsWrittenElseZentharionOrTheBaseName) {
  struct CodeCase {
    std::wstring line;
    std::wstring code;
  };
  // Two rows differ by a single blank. "tavi.exe " is one token and gives "zentharion", but
  // "tavi.exe  " has a second, empty token, which matches nothing and so gives the base name.
  // "/gelm /drell" gives "drell" because "/gelm" stands in the program's place.
  const CodeCase cases[] = {
      {L"\"C:\\Apps\\tavi.exe\" /gelm", L"gelm"},
      {L"tavi.exe -drell", L"drell"},
      {L"tavi.exe +pdf", L"pdf"},
      {L"tavi.exe xtavi", L"tavi"},
      {L"tavi.exe /tavi /gelm", L"tavi"},
      {L"tavi.exe /GELM", L"GELM"},
      {L"tavi.exe /Drell", L"Drell"},
      {L"tavi.exe - /gelmx /gelm", L"gelm"},
      {L"tavi.exe /gelmx", L"Tavi"},
      {L"tavi.exe  /pdf", L"pdf"},
      {L"tavi.exe /", L"Tavi"},
      {L"/gelm", L"zentharion"},
      {L"C:\\Apps\\tavi.exe", L"zentharion"},
      {L"", L"zentharion"},
      {L"\0 /gelm"s, L"zentharion"},
      {L"tavi.exe\0 /gelm"s, L"zentharion"},
      {L"tavi.exe ", L"zentharion"},
      {L"tavi.exe  ", L"Tavi"},
      {L"\"C:\\My Apps\\tavi.exe\"", L"Tavi"},
      {L"\"C:\\x\\tavi.exe\" \"/gelm\"", L"Tavi"},
      {L"tavi.exe\t/gelm", L"zentharion"},
      {L"tavi.exe /gelm\t/drell", L"Tavi"},
      {L"/gelm /drell", L"drell"},
      {L"tavi.exe /g\u00c9lm /gelm", L"gelm"},
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(c.code, ModuleCodeFromCommandLine(c.line, L"Tavi")) << testing::PrintToString(c.line);
  }
}

TEST(ImageBaseName, TextBeforeTheFirstDot) {
  struct BaseCase {
    std::wstring image;
    // An empty base and no base are different answers: ".exe" has a dot with nothing before it,
    // while "tavi" has no dot at all.
    std::optional<std::wstring> base;
  };
  const BaseCase cases[] = {
      {L"drell.exe", L"drell"},
      {L"Drell.EXE", L"Drell"},
      {L"tavi.exe.exe", L"tavi"},
      {L"dodaredad+.exe", L"dodaredad+"},
      {L".exe", L""},
      {L"tavi.", L"tavi"},
      {L"tavi", std::nullopt},
      {L"", std::nullopt},
  };
  for (const BaseCase& c : cases) {
    EXPECT_EQ(c.base, ImageBaseName(c.image)) << testing::PrintToString(c.image);
  }
}

// The base name "redorad" becomes "pdf" in either case of letters; the other names in the table
// come back exactly as given, unknown and empty ones included.
TEST(SelectModuleCode, ByBaseNameWithoutLookingAtTheProcess) {
  struct NameCase {
    const wchar_t* base;
    const wchar_t* code;
  };
  const NameCase cases[] = {
      {L"redorad", L"pdf"},
      {L"REDORAD", L"pdf"},
      {L"drell", L"drell"},
      {L"Drell", L"Drell"},
      {L"gelm", L"gelm"},
      {L"dezeravezozi", L"dezeravezozi"},
      {L"rodezodu", L"rodezodu"},
      {L"dodaredad+", L"dodaredad+"},
      {L"other", L"other"},
      {L"tavix", L"tavix"},
      {L"", L""},
  };
  int opens = 0;
  // The hook counts the calls and passes them on, so the code under test behaves as it would
  // without it.
  ScopedImportHook<&::OpenProcess> open(ThisModule(), [&](DWORD access, BOOL inherit, DWORD id) {
    ++opens;
    return open.original()(access, inherit, id);
  });
  // Without this check a hook that failed to install would leave the count at zero, and the last
  // expectation would pass without proving anything.
  ASSERT_TRUE(open.installed());
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.base)));
    // The id is of no process: only the main application's code needs one.
    EXPECT_EQ(std::optional<std::wstring>(c.code), SelectModuleCode(0, c.base));
  }
  EXPECT_EQ(0, opens);
}

TEST(SelectModuleCode, MainApplicationReadsItsOwnCommandLine) {
  ScratchDir scratch(L"select");
  ScratchDir upper(L"upper");
  // The blank in this folder's name is needed for the row where a quoted path alone splits into
  // two tokens.
  ScratchDir spaced(L"with blank");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  const std::wstring tavi_upper = PuppetAs(upper, L"TAVI.EXE");
  const std::wstring tavi_spaced = PuppetAs(spaced, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());
  ASSERT_FALSE(tavi_upper.empty());
  ASSERT_FALSE(tavi_spaced.empty());
  // The one-token rows depend on this. A blank anywhere in the scratch path would add a token and
  // turn the expected "zentharion" into the base name.
  ASSERT_EQ(std::wstring::npos, tavi.find(L' '));
  ASSERT_NE(std::wstring::npos, tavi_spaced.find(L' '));

  // The text the tokens come from ends at a zero the puppet writes into its
  // own line, after its head; the puppet's own words follow the zero.
  struct ProcessCase {
    const char* label;
    std::wstring head;
    const wchar_t* base;
    const wchar_t* code;
  };
  // Quotes do not hold a path together. The quoted path with a blank becomes two tokens, the
  // second is no known code, and the base name is returned; the same form without a blank is one
  // token and gives "zentharion".
  const ProcessCase cases[] = {
      {"quoted path and /gelm", L"\"" + tavi + L"\" /gelm", L"tavi", L"gelm"},
      {"switches in order", L"\"" + tavi + L"\" /x /tavi /gelm", L"tavi", L"tavi"},
      {"case kept as written", L"\"" + tavi + L"\" /GELM", L"tavi", L"GELM"},
      {"one token", tavi, L"tavi", L"zentharion"},
      {"quoted path without blanks is one token", L"\"" + tavi + L"\"", L"tavi", L"zentharion"},
      {"path with a blank and no switch", L"\"" + tavi_spaced + L"\"", L"tavi", L"tavi"},
      {"base name kept as given", L"\"" + tavi_upper + L"\" /gelmx", L"TAVI", L"TAVI"},
  };
  for (const ProcessCase& c : cases) {
    SCOPED_TRACE(c.label);
    ChildProcess child;
    // head.size() is the index of the blank right after the head, so the zero cuts off the
    // puppet's own words. Otherwise "--corrupt" and "--wait" would count as tokens, and the
    // one-token rows could not exist.
    ASSERT_TRUE(child.StartCommandLine(c.head + L" --corrupt=nul-at:" + std::to_wstring(c.head.size()) + L" --wait"));
    EXPECT_EQ(std::optional<std::wstring>(c.code), SelectModuleCode(child.pid(), c.base));
  }

  // The main application has gone: its line cannot be read, so no code.
  const DWORD ended = IdOfEndedProcess(scratch, L"tavi.exe");
  ASSERT_NE(0u, ended);
  // A line that cannot be read gives no value at all, which is not the same as a line without a
  // switch, where "zentharion" or the base name is the answer.
  EXPECT_EQ(std::nullopt, SelectModuleCode(ended, L"tavi"));
}

// A puppet started from an exact command line and kept waiting.
struct WaitingPuppet {
  ChildProcess child;
  std::wstring image_name;
  std::wstring code;
};

// Both "%ld" stay in the text as they are, since WER fills in the process id and the event later.
// The address comes as text because its written form is signed, unlike the thread id. The last
// argument is the id of the process that built the line, which is the probe and not the crashed
// puppet.
std::wstring ExpectedReporterLine(const std::wstring& reporter, DWORD tid, const std::wstring& exp,
                                  const std::wstring& code, const std::wstring& dump, DWORD host) {
  return L"\"" + reporter + L"\" -pid=%ld -tid=" + std::to_wstring(tid) + L" -exp=" + exp + L" -callfrom=2 -module=" +
         code + L" -event=%ld -werdumpname=" + dump + L" -werpid=" + std::to_wstring(host);
}

TEST(BuildReporterCommandLine, ReproducesTheExampleLineExactly) {
  ScratchDir scratch(L"example");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.user(), kSuiteKey, L"InstallRoot", L"C:\\Apps\\Suite"));

  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_EQ(std::wstring::npos, tavi.find(L' '));
  const std::wstring head = L"\"" + tavi + L"\" /gelm";
  ChildProcess child;
  ASSERT_TRUE(child.StartCommandLine(head + L" --corrupt=nul-at:" + std::to_wstring(head.size()) + L" --wait"));

  // The probe gets the puppet's id, the thread id, two numbers and the dump name. Only the second
  // of the two numbers, 58851400, appears in this form of the line, after "-exp=".
  const ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" --reporter-line=" + std::to_wstring(child.pid()) +
                                                    L",5678,4198400,58851400," + kExampleDumpName);
  ASSERT_TRUE(run.ran);
  EXPECT_TRUE(run.report.All(L"error").empty());
  // Written out in full instead of through ExpectedReporterLine, so that a mistake in that helper
  // cannot hide here.
  const std::wstring expected =
      L"\"C:\\Apps\\Suite\\lumora6\\dorederevoziva.exe\" -pid=%ld -tid=5678 -exp=58851400 -callfrom=2 -module=gelm "
      L"-event=%ld -werdumpname={2024-05-01-10-20-30-456}.dmp -werpid=" +
      std::to_wstring(run.pid);
  // Comparing the whole list also demands that the probe reported exactly one line.
  EXPECT_EQ(std::vector<std::wstring>{expected}, run.report.All(L"reporter-line"));
}

TEST(BuildReporterCommandLine, ModuleCodeAndNumbersOfEverySuiteImage) {
  ScratchDir scratch(L"images");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  // Only the machine's hive has a value here, so the expected path also shows the fallback from
  // the user's hive.
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.machine(), kSuiteKey, L"InstallRoot", L"D:\\Suite"));
  const std::wstring reporter = L"D:\\Suite\\lumora6\\dorederevoziva.exe";

  struct ImageCase {
    const wchar_t* image;
    const wchar_t* switches;  // of the puppet, before its own words
    const wchar_t* code;
    DWORD tid;
    ULONG_PTR pointers;
    // The address is written as a signed 32-bit number: 2147487744 is above 2147483647, so
    // 4294967296 is taken off and "-2147479552" appears. The thread id stays unsigned, as the row
    // with 4294967295 in both places shows.
    const wchar_t* exp;  // how the address is written
  };
  // Switches matter only for the main application: "drell.exe" started with "/gelm" still gives
  // "drell", while "TAVI.exe" with "/PDF" gives "PDF".
  const ImageCase cases[] = {
      {L"drell.exe", L"/gelm", L"drell", 1, 0x10000, L"65536"},
      {L"gelm.exe", L"", L"gelm", 4000000000u, 2147487744u, L"-2147479552"},
      {L"redorad.exe", L"/gelm", L"pdf", 0, 0, L"0"},
      {L"dezeravezozi.exe", L"", L"dezeravezozi", 4294967295u, 4294967295u, L"-1"},
      {L"rodezodu.exe", L"", L"rodezodu", 77, 2147483647u, L"2147483647"},
      {L"dodaredad+.exe", L"", L"dodaredad+", 78, 2147483648u, L"-2147483648"},
      {L"Drell.EXE", L"", L"Drell", 79, 58851400, L"58851400"},
      {L"other.exe", L"/gelm", L"other", 80, 58851400, L"58851400"},
      {L"tavi.exe", L"/tavi /gelm", L"tavi", 81, 58851400, L"58851400"},
      {L"TAVI.exe", L"/PDF", L"PDF", 82, 58851400, L"58851400"},
      {L"tavi.exe", L"/gelmx", L"tavi", 83, 58851400, L"58851400"},
  };
  // The puppets must all stay alive until the probe has run, because it looks up each one by its
  // id.
  std::vector<ChildProcess> children(sizeof(cases) / sizeof(cases[0]));
  std::wstring arguments = hives.Switch();
  for (size_t i = 0; i < children.size(); ++i) {
    const ImageCase& c = cases[i];
    // A folder each: names that differ only in case are one file.
    const std::wstring image = CopyProgramAs(L"puppet.exe", scratch.Make(std::to_wstring(i)), c.image);
    ASSERT_FALSE(image.empty());
    // No zero cuts the line here, so "--wait" is among the tokens. Without its first character it
    // is "-wait", which is no known code, so the row's own switches decide.
    ASSERT_TRUE(children[i].Start(image, std::wstring(c.switches) + L" --wait")) << testing::PrintToString(image);
    arguments += L" --reporter-line=" + std::to_wstring(children[i].pid()) + L"," + std::to_wstring(c.tid) +
                 L",4198400," + std::to_wstring(c.pointers) + L"," + kExampleDumpName;
  }
  const ProbeRun run = RunProbe(scratch.path(), arguments);
  ASSERT_TRUE(run.ran);
  const std::vector<std::wstring> lines = run.report.All(L"reporter-line");
  // Must stop the test on a mismatch, because the loop below uses one index for both the cases and
  // the lines.
  ASSERT_EQ(children.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const ImageCase& c = cases[i];
    // One probe run builds all the lines, so they share the same "-werpid".
    EXPECT_EQ(ExpectedReporterLine(reporter, c.tid, c.exp, c.code, kExampleDumpName, run.pid), lines[i])
        << testing::PrintToString(std::wstring(c.image));
  }
}

// With no reporter beside the probe and no value in either hive the path is empty. The line is
// still built, and only its quoted head is empty.
TEST(BuildReporterCommandLine, WithoutAReporterTheLineStartsWithTwoQuotes) {
  ScratchDir scratch(L"noreporter");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"drell.exe"), L"--wait"));
  const ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" --reporter-line=" + std::to_wstring(child.pid()) +
                                                    L",5678,0,58851400," + kExampleDumpName);
  ASSERT_TRUE(run.ran);
  const std::vector<std::wstring> lines = run.report.All(L"reporter-line");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(ExpectedReporterLine(L"", 5678, L"58851400", L"drell", kExampleDumpName, run.pid), lines[0]);
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // without the helper.
  EXPECT_EQ(0u, lines[0].rfind(L"\"\" -pid=%ld -tid=", 0));
}

TEST(BuildReporterCommandLine, ReporterBesideTheModuleHeadsTheLineWithEachPercentDoubledForWersFill) {
  ScratchDir scratch(L"reporterbeside");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  // This root would win if the folder beside the module were not looked in first.
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.user(), kSuiteKey, L"InstallRoot", L"C:\\Apps\\Suite"));
  ChildProcess child;
  ASSERT_TRUE(child.Start(PuppetAs(scratch, L"gelm.exe"), L"--wait"));
  // The probe's folder may hold no blank; "%s" and "%20" are conversions in
  // WER's printf-style fill of the line.
  for (const std::wstring& folder : {scratch.path(), scratch.Make(L"Suite100%s%20")}) {
    SCOPED_TRACE(host_play::Narrow(folder));
    const std::wstring reporter = folder + L"\\dorederevoziva.exe";
    ASSERT_TRUE(WriteTextFile(reporter, "MZ"));
    const ProbeRun run = RunProbe(folder, hives.Switch() + L" --reporter-line=" + std::to_wstring(child.pid()) +
                                              L",12,0,4096," + kExampleDumpName);
    ASSERT_TRUE(run.ran);
    std::wstring in_line;
    // A folder "Suite100%s%20" must appear as "Suite100%%s%%20". Left single, "%s" would take the
    // argument meant for the first "%ld", and every later value would shift.
    for (wchar_t c : reporter) in_line += c == L'%' ? std::wstring(L"%%") : std::wstring(1, c);
    const std::vector<std::wstring> lines = run.report.All(L"reporter-line");
    ASSERT_EQ(std::vector<std::wstring>{ExpectedReporterLine(in_line, 12, L"4096", L"gelm", kExampleDumpName, run.pid)},
              lines);
    // Filled as WER fills it, the line names the reporter's real path.
    const std::wstring filled = host_play::FillLikeWer(lines[0], 812, reinterpret_cast<HANDLE>(1234), nullptr);
    // The fill turns each "%%" back into one percent sign and puts 812 in place of the first
    // "%ld", so the path here is the undoubled one.
    const std::wstring head = L"\"" + reporter + L"\" -pid=812 -tid=12 ";
    EXPECT_EQ(head, filled.substr(0, head.size()));
  }
}

// A puppet started with an explicit program file, so that its image name
// can be one that CreateProcess would otherwise complete with ".exe".
class ExactImageProcess {
 public:
  ~ExactImageProcess() {
    if (process_) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), 10000);
    }
  }
  bool Start(const std::wstring& image) {
    std::wstring line = L"\"" + image + L"\" --exit=0";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // Suspended: listed in the snapshot under its image name, never running.
    if (!::CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &info_))
      return false;
    process_.reset(info_.hProcess);
    thread_.reset(info_.hThread);
    return true;
  }
  DWORD pid() const { return info_.dwProcessId; }

 private:
  PROCESS_INFORMATION info_ = {};
  ScopedHandle process_;  // info_'s handles
  ScopedHandle thread_;
};

TEST(BuildReporterCommandLine, NoLineWhenTheNameOrTheMainApplicationsLineIsMissing) {
  ScratchDir scratch(L"empty");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());

  // An image name without a dot, "tavi" among them.
  const std::wstring no_dot = scratch.Join(L"tavi");
  ASSERT_TRUE(CopyFileTo(tavi, no_dot));
  ExactImageProcess dotless;
  ASSERT_TRUE(dotless.Start(no_dot)) << ::GetLastError();
  std::wstring listed;
  ASSERT_TRUE(GetProcessImageName(dotless.pid(), listed));
  // Confirms that the system lists the name without ".exe". Otherwise the first case would have a
  // dot in its name and test something else.
  ASSERT_EQ(L"tavi", listed);

  // The main application whose parameters point nowhere: its line cannot be
  // read.
  host_play::DebuggedCrash unreadable;
  ASSERT_TRUE(unreadable.Start(tavi, L"--corrupt=parameters:0x1000 --crash"));

  // The name "drell" needs no command line to give a code, so an empty result here can come only
  // from the missing process entry.
  const DWORD ended = IdOfEndedProcess(scratch, L"drell.exe");
  ASSERT_NE(0u, ended);

  struct EmptyCase {
    const char* label;
    DWORD pid;
  };
  const EmptyCase cases[] = {
      {"image name without a dot", dotless.pid()},
      {"main application's line unreadable", unreadable.pid()},
      {"process no longer in the list", ended},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each of these cases leaves the function early, and the count shows that no handle stays open
    // on the way out.
    const size_t handles = CountOwnHandles();
    EXPECT_EQ(L"", BuildReporterCommandLine(c.pid, 5678, 4198400, reinterpret_cast<const EXCEPTION_POINTERS*>(58851400),
                                            kExampleDumpName, false));
    EXPECT_EQ(handles, CountOwnHandles());
  }
}

TEST(BuildReporterCommandLine, InstallerFlagGivesTheInstallerFormWhateverTheName) {
  ScratchDir scratch(L"flag");
  const std::wstring tavi = PuppetAs(scratch, L"tavi.exe");
  ChildProcess child;
  ASSERT_TRUE(child.Start(tavi, L"/gelm --wait"));
  // In this form the crashed program's own path heads the line, and "-exp=" takes 4198400, the
  // number the ordinary form leaves out. The "/gelm" switch has no effect on the module, and
  // "-callfrom" and "-werpid" are absent.
  EXPECT_EQ(L"\"" + tavi + L"\" -crashdmp -pid=%ld -tid=5678 -exp=4198400 -module=installer -event=%ld " +
                L"-werdumpname=" + kExampleDumpName,
            BuildReporterCommandLine(child.pid(), 5678, 4198400, reinterpret_cast<const EXCEPTION_POINTERS*>(58851400),
                                     kExampleDumpName, true));
}

}  // namespace
}  // namespace lumora::test
