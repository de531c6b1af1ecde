// The whole crash flow, as Windows Error Reporting runs it: a puppet under a
// suite (or other) image name crashes for real; its unhandled-exception
// filter starts the stand-in WER host (wer_host.exe) as its child; the host
// loads the built lumorawer.dll, calls the three callbacks by name, fills in
// the placeholders and starts the command line it got back, and the program
// started (the stand-in reporter dorederevoziva.exe, or the installer)
// checks what it was given and signals the event.
//
// All three programs write plain lines to one shared output; the tests
// read that output and the temporary directory the chain shares with them.
#include <windows.h>

#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/paths.h"
#include "host_play/dump_files.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::wstring CrashingCommandLine(const std::wstring& image, const std::wstring& before_crash) {
  return L"\"" + image + L"\" " + before_crash + L" --wer-host=" + BinPath(L"wer_host.exe") + L" --crash";
}

// "[<image>] crashed: exception 0x<code> at 0x<address>; ..." -> address.
DWORD CrashAddress(const ChainRun& run, const std::wstring& image_name) {
  const std::wstring rest = run.After(L"[" + image_name + L"] crashed: exception 0xC0000005 at 0x");
  return static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 16));
}

std::wstring Hex(DWORD value) {
  wchar_t text[16] = {};
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// The value of `-name=` in a command line, up to the next blank.
std::wstring SwitchValue(const std::wstring& line, const std::wstring& name) {
  const size_t at = line.find(L" -" + name + L"=");
  if (at == std::wstring::npos) return L"<no -" + name + L"=>";
  const size_t start = at + name.size() + 3;
  return line.substr(start, line.find(L' ', start) - start);
}

// "crashed process <pid> (<image>), thread <tid>: ..." -> pid and tid.
void CrashedIds(const ChainRun& run, DWORD& pid, DWORD& tid) {
  const std::wstring rest = run.After(L"[WER host] crashed process ");
  pid = std::wcstoul(rest.c_str(), nullptr, 10);
  const size_t thread = rest.find(L"thread ");
  tid = thread == std::wstring::npos ? 0 : std::wcstoul(rest.c_str() + thread + 7, nullptr, 10);
}

bool IsDumpFileName(const std::wstring& name) {
  // {YYYY-MM-DD-hh-mm-ss-mmm}.dmp
  const std::wstring shape = L"{0000-00-00-00-00-00-000}.dmp";
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == L'0' ? !(name[i] >= L'0' && name[i] <= L'9') : name[i] != shape[i]) return false;
  }
  return true;
}

// The module's trace lines as the host printed them, in order.
std::vector<std::wstring> TraceLines(const ChainRun& run) { return run.Starting(L"[WER host]   trace: "); }

const wchar_t kDllMainLine[] = L"----DllMain:\\tdllmain\\n";
const wchar_t kClaimLine[] = L"----OutOfProcessExceptionEventCallback:\\tEventCallback\\n";
const wchar_t kSignatureLine[] = L"----OutOfProcessExceptionEventSignatureCallback:\\tsignatureCallback\\n";
const wchar_t kLaunchLine[] = L"----OutOfProcessExceptionEventDebuggerLaunchCallback:\\tdebuggerlaunch\\n";

// The trace lines other than DllMain's, which also come with every thread
// the host starts or ends while the module is loaded.
std::vector<std::wstring> CallbackTraceLines(const ChainRun& run) {
  std::vector<std::wstring> lines;
  for (const std::wstring& line : TraceLines(run)) {
    if (line != kDllMainLine) lines.push_back(line);
  }
  return lines;
}

TEST(CrashFlow, SuiteCrashIsClaimedDumpedAndHandedToTheReporterWhoConfirmsIt) {
  ScratchDir dir(L"e2e");
  const std::wstring tavi = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());

  const ChainRun run = RunChain(CrashingCommandLine(tavi, L"/gelm"), dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u) << "the crashed puppet ends with its exception once the host is done";

  const DWORD address = CrashAddress(run, L"tavi.exe");
  ASSERT_NE(address, 0u);
  DWORD pid = 0, tid = 0;
  CrashedIds(run, pid, tid);
  ASSERT_NE(pid, 0u);
  ASSERT_NE(tid, 0u);
  EXPECT_EQ(run.After(L"[WER host] crashed process " + std::to_wstring(pid) + L" (tavi.exe), thread " +
                      std::to_wstring(tid) + L": exception 0xC0000005 at "),
            Hex(address));

  // The module loads, traces, and is called in WER's order.
  const std::vector<std::wstring> trace = TraceLines(run);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), kDllMainLine);
  EXPECT_EQ(CallbackTraceLines(run), (std::vector<std::wstring>{kClaimLine, kSignatureLine, kLaunchLine}));
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: yes");
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventDebuggerLaunchCallback -> "),
            L"0x00000000, custom debugger: yes, autolaunch: yes");

  // The reporter form, character for character.
  std::wstring reported;
  ASSERT_TRUE(run.Find(L"[WER host] command line (", &reported));
  const size_t colon = reported.find(L" characters with its zero): ");
  ASSERT_NE(colon, std::wstring::npos);
  const std::wstring command_line = reported.substr(colon + 28);
  const std::wstring dump_name = SwitchValue(command_line, L"werdumpname");
  const std::wstring exp = SwitchValue(command_line, L"exp");
  const std::wstring host_pid = run.After(L"[WER host] host process ");
  EXPECT_TRUE(IsDumpFileName(dump_name)) << host_play::Narrow(dump_name);
  const std::wstring expected_line =
      L"\"" + BinPath(L"dorederevoziva.exe") + L"\" -pid=%ld -tid=" + std::to_wstring(tid) + L" -exp=" + exp +
      L" -callfrom=2 -module=gelm -event=%ld -werdumpname=" + dump_name + L" -werpid=" + host_pid;
  EXPECT_EQ(command_line, expected_line);
  // The size the module gave back, against the line this test expects
  // rather than the text the host cut by that same size.
  EXPECT_EQ(std::wcstoul(reported.c_str(), nullptr, 10), expected_line.size() + 1);

  // The dump is in the temporary directory the chain shares with this test.
  const std::wstring dump_path = host_play::TempDirectory() + dump_name;
  const std::string dump = ReadFileBytes(dump_path);
  EXPECT_TRUE(host_play::MinidumpHeaderOf(dump).is_minidump);
  const std::wstring described = run.After(L"[WER host] dump: " + dump_path + L", ");
  EXPECT_EQ(described.substr(0, described.find(L' ')), std::to_wstring(dump.size()));
  const std::wstring type = described.substr(described.rfind(L' ') + 1);
  EXPECT_TRUE(type == L"0x00001920" || type == L"0x00001960")
      << "default policy: no full dump; " << host_play::Narrow(type);
  EXPECT_THAT(host_play::DumpFilesInTemp(), ElementsAre(Key(dump_name)));
  EXPECT_EQ(run.After(L"[WER host] dump files written for this crash: "), dump_name);

  // WER's placeholders: the crashed process first, then an event handle.
  const std::wstring started = run.After(L"[WER host] starting: ");
  const std::wstring event = SwitchValue(started, L"event");
  EXPECT_NE(std::wcstoul(event.c_str(), nullptr, 10), 0u);
  std::wstring filled = command_line;
  filled.replace(filled.find(L"%ld"), 3, std::to_wstring(pid));
  filled.replace(filled.find(L"%ld"), 3, event);
  EXPECT_EQ(started, filled);

  // The reporter ran, found everything it relies on, and signalled.
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[dorederevoziva] FAILED")))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[dorederevoziva] ok: every switch parses: pid=" +
                                                          std::to_wstring(pid) + L" tid=" + std::to_wstring(tid) +
                                                          L" exp=" + exp + L" callfrom=2 module=gelm event=" + event +
                                                          L" werdumpname=" + dump_name + L" werpid=" + host_pid))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[dorederevoziva] ok: dump " + dump_path + L" exists"))));
  EXPECT_EQ(run.After(L"[dorederevoziva] exception: "), L"code=0xC0000005 address=" + Hex(address));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[dorederevoziva] ok: event signalled"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[dorederevoziva] result: all checks passed"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] the event was signalled"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] it exited with code 0"))));
  EXPECT_EQ(run.processes, 3u) << "the crashed process, the host and the reporter, nothing else";
}

TEST(CrashFlow, InstallerInAFolderWithABlankIsRestartedByItsQuotedPathAndTheDecoyNeverRuns) {
  ScratchDir dir(L"e2e");
  const std::wstring folder = dir.Make(L"Lumora Setup");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", folder, L"setup.exe");
  ASSERT_FALSE(setup.empty());
  // Where an unquoted "<dir>\Lumora Setup\setup.exe ..." would lead.
  const std::wstring decoy = PuppetAs(dir, L"Lumora.exe");
  ASSERT_FALSE(decoy.empty());

  const ChainRun run = RunChain(CrashingCommandLine(setup, L"--mutex"), dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u);

  const DWORD address = CrashAddress(run, L"setup.exe");
  ASSERT_NE(address, 0u);
  DWORD pid = 0, tid = 0;
  CrashedIds(run, pid, tid);
  ASSERT_NE(tid, 0u);
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: yes");

  std::wstring reported;
  ASSERT_TRUE(run.Find(L"[WER host] command line (", &reported));
  const std::wstring command_line = reported.substr(reported.find(L"): ") + 3);
  const std::wstring dump_name = SwitchValue(command_line, L"werdumpname");
  EXPECT_TRUE(IsDumpFileName(dump_name)) << host_play::Narrow(dump_name);
  // The installer form: the crashed installer's own path in quotes, the
  // thread and the crash address in the crashed process as signed numbers.
  EXPECT_EQ(command_line, L"\"" + setup + L"\" -crashdmp -pid=%ld -tid=" + std::to_wstring(static_cast<LONG>(tid)) +
                              L" -exp=" + std::to_wstring(static_cast<LONG>(address)) +
                              L" -module=installer -event=%ld -werdumpname=" + dump_name);
  EXPECT_THAT(host_play::DumpFilesInTemp(), ElementsAre(Key(dump_name)));

  EXPECT_EQ(run.After(L"[setup.exe] restarted as "), setup);
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[Lumora.exe]"))))) << "the decoy ran";
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[setup.exe] FAILED")))));
  EXPECT_EQ(run.After(L"[setup.exe] exception address: "), Hex(address));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[setup.exe] result: all checks passed"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] the event was signalled"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] it exited with code 0"))));
}

TEST(CrashFlow, InstallerInAFolderWithAPercentIsRestartedFromThatFolderAfterWersPrintfStyleFill) {
  // "%s" and "%20S" are conversions in a printf-style format: left single in
  // the line, the host would read the crashed pid as a string pointer.
  for (const wchar_t* folder_name : {L"Setup 100%s", L"Lumora%20Setup"}) {
    SCOPED_TRACE(host_play::Narrow(folder_name));
    ScratchDir dir(L"e2e");
    const std::wstring setup = CopyProgramAs(L"puppet.exe", dir.Make(folder_name), L"setup.exe");
    ASSERT_FALSE(setup.empty());

    const ChainRun run = RunChain(CrashingCommandLine(setup, L"--mutex"), dir);
    SCOPED_TRACE(run.Transcript());
    ASSERT_EQ(run.exit_code, 0xC0000005u);

    std::wstring in_line;
    for (wchar_t c : setup) in_line += c == L'%' ? std::wstring(L"%%") : std::wstring(1, c);
    const std::wstring reported = run.After(L"[WER host] command line (");
    const std::wstring command_line = reported.substr(reported.find(L"): ") + 3);
    EXPECT_EQ(0u, command_line.rfind(L"\"" + in_line + L"\" -crashdmp -pid=%ld -tid=", 0));
    EXPECT_EQ(0u, run.After(L"[WER host] starting: ").rfind(L"\"" + setup + L"\" -crashdmp -pid=", 0));
    EXPECT_EQ(run.After(L"[setup.exe] restarted as "), setup);
    EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[setup.exe] FAILED")))));
    EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[setup.exe] result: all checks passed"))));
    EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] the event was signalled"))));
    EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] it exited with code 0"))));
  }
}

// The stand-aside walk goes up from the crashed suite program to the
// installer that started it, which holds its mutex: recognised there, the
// installer is what crashed as far as the line goes, though the ownership
// callback claimed the suite program by its name. The line is built after
// the walk, so it is the installer's form, restarting the crashed program.
TEST(CrashFlow, SuiteProgramStartedByARunningInstallerGetsTheInstallersLineAfterTheWalk) {
  ScratchDir dir(L"e2e");
  const std::wstring setup = PuppetAs(dir, L"setup.exe");
  const std::wstring tavi = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(setup.empty());
  ASSERT_FALSE(tavi.empty());

  const ChainRun run = RunChain(L"\"" + setup + L"\" --mutex --child " + CrashingCommandLine(tavi, L"/gelm"), dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u) << "the installer ends with its child's exit code";

  const DWORD address = CrashAddress(run, L"tavi.exe");
  ASSERT_NE(address, 0u);
  DWORD pid = 0, tid = 0;
  CrashedIds(run, pid, tid);
  ASSERT_NE(tid, 0u);
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: yes");
  EXPECT_EQ(CallbackTraceLines(run), (std::vector<std::wstring>{kClaimLine, kSignatureLine, kLaunchLine}));

  std::wstring reported;
  ASSERT_TRUE(run.Find(L"[WER host] command line (", &reported));
  const std::wstring command_line = reported.substr(reported.find(L"): ") + 3);
  const std::wstring dump_name = SwitchValue(command_line, L"werdumpname");
  EXPECT_TRUE(IsDumpFileName(dump_name)) << host_play::Narrow(dump_name);
  EXPECT_EQ(command_line, L"\"" + tavi + L"\" -crashdmp -pid=%ld -tid=" + std::to_wstring(static_cast<LONG>(tid)) +
                              L" -exp=" + std::to_wstring(static_cast<LONG>(address)) +
                              L" -module=installer -event=%ld -werdumpname=" + dump_name);
  EXPECT_THAT(host_play::DumpFilesInTemp(), ElementsAre(Key(dump_name)));

  EXPECT_EQ(run.After(L"[tavi.exe] restarted as "), tavi);
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[dorederevoziva]")))));
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[tavi.exe] FAILED")))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[tavi.exe] result: all checks passed"))));
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] the event was signalled"))));
  EXPECT_EQ(run.processes, 4u) << "the installer, the crashed program, the host and the restarted program";
}

// WER passes its buffer once: a line that does not fit gets WER's own
// reporting ("If you return other failure codes, WER reverts to its default
// crash reporting behavior"), never a second call with a bigger buffer.
TEST(CrashFlow, LineLongerThanWersBufferLeavesTheCrashToWerAndStartsNothing) {
  ScratchDir dir(L"e2e");
  // An installation deep enough that the reporter's line cannot fit a
  // buffer of MAX_PATH characters, while every path stays below MAX_PATH.
  std::wstring relative = L"install";
  while (dir.path().size() + relative.size() < 200) relative += L"\\deeper";
  const std::wstring folder = dir.Make(relative);
  ASSERT_LT(folder.size() + 20, static_cast<size_t>(MAX_PATH));
  const std::wstring dll = folder + L"\\lumorawer.dll";
  ASSERT_TRUE(CopyFileTo(BinPath(L"lumorawer.dll"), dll));
  ASSERT_TRUE(CopyFileTo(BinPath(L"dorederevoziva.exe"), folder + L"\\dorederevoziva.exe"));
  const std::wstring tavi = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());

  const ChainRun run = RunChain(CrashingCommandLine(tavi, L"/gelm --wer-host-arg=-dll=" + dll +
                                                              L" --wer-host-arg=-buffer=" + std::to_wstring(MAX_PATH)),
                                dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u);
  ASSERT_EQ(run.After(L"[WER host] loading "), dll);
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: yes");
  EXPECT_EQ(run.After(L"[WER host] debugger-launch buffer: "), L"260 characters");
  EXPECT_EQ(CallbackTraceLines(run), (std::vector<std::wstring>{kClaimLine, kSignatureLine, kLaunchLine}))
      << "the debugger-launch callback is called once";

  // ERROR_INSUFFICIENT_BUFFER, nothing written, and the size the line needs.
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventDebuggerLaunchCallback -> "),
            L"0x8007007A, custom debugger: yes, autolaunch: yes");
  std::wstring answer;
  ASSERT_TRUE(
      run.Find(L"[WER host] failure answer: WER reverts to its default crash reporting; no debugger is "
               L"started (buffer untouched, size given back ",
               &answer));
  const size_t needed = std::wcstoul(answer.c_str(), nullptr, 10);
  // The reporter's quoted path alone, and the switches after it.
  EXPECT_GT(needed, folder.size() + std::wstring(L"\\dorederevoziva.exe\" -pid=%ld -tid=").size() + 2);
  EXPECT_GT(needed, static_cast<size_t>(MAX_PATH));

  EXPECT_THAT(run.lines, Not(Contains(StartsWith(std::wstring(L"[WER host] command line (")))));
  EXPECT_THAT(run.lines, Not(Contains(StartsWith(std::wstring(L"[WER host] starting: ")))));
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[dorederevoziva]")))));
  EXPECT_EQ(run.processes, 2u) << "only the crashed process and the host ran";
}

TEST(CrashFlow, CrashMarkedHandledByTheSuiteProcessGetsNoDumpAndNoCommandLine) {
  ScratchDir dir(L"e2e");
  const std::wstring tavi = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(tavi.empty());

  // The crashed process is the host's parent, so its own block decides.
  const ChainRun run = RunChain(CrashingCommandLine(tavi, L"/gelm --block=1"), dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u);

  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: yes");
  EXPECT_EQ(CallbackTraceLines(run), (std::vector<std::wstring>{kClaimLine, kSignatureLine, kLaunchLine}));
  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventDebuggerLaunchCallback -> "),
            L"0x00000000, custom debugger: yes, autolaunch: yes");
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] stand aside: buffer and size untouched"))));
  EXPECT_EQ(run.After(L"[WER host] dump files written for this crash: "), L"none");
  EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
  EXPECT_THAT(run.lines, Not(Contains(StartsWith(std::wstring(L"[WER host] starting: ")))));
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[dorederevoziva]")))));
}

TEST(CrashFlow, CrashOfAProcessOutsideTheSuiteIsNotClaimedAndGoesNoFurther) {
  ScratchDir dir(L"e2e");
  const std::wstring other = PuppetAs(dir, L"other.exe");
  ASSERT_FALSE(other.empty());

  const ChainRun run = RunChain(CrashingCommandLine(other, L"/gelm"), dir);
  SCOPED_TRACE(run.Transcript());
  ASSERT_EQ(run.exit_code, 0xC0000005u);

  EXPECT_EQ(run.After(L"[WER host] OutOfProcessExceptionEventCallback -> "), L"0x00000000, claimed: no");
  EXPECT_EQ(CallbackTraceLines(run), std::vector<std::wstring>{kClaimLine});
  EXPECT_THAT(run.lines, Contains(StartsWith(std::wstring(L"[WER host] not claimed"))));
  EXPECT_THAT(run.lines,
              Not(Contains(StartsWith(std::wstring(L"[WER host] OutOfProcessExceptionEventDebuggerLaunchCallback")))));
  EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
  EXPECT_THAT(run.lines, Not(Contains(HasSubstr(std::wstring(L"[dorederevoziva]")))));
}

}  // namespace
}  // namespace lumora::test
