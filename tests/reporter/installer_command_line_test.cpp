// The installer's form of the command line, read from a real puppet running
// as setup.exe, and started the way WER starts it (filled printf-style): the
// quoted path must start the installer even from a folder with a blank,
// where an unquoted one reaches a program planted in the folder above, or a
// "%" in its name, and whatever the installer wrote into its own memory.
#include <windows.h>

#include <gtest/gtest.h>

#include <psapi.h>

#include <string>

#include "reporter/reporter_command_line.h"
#include "reporter/reporter_internal.h"
#include "host_play/output_line.h"
#include "support/remote_command_line.h"
#include "support/reporter_probe_run.h"
#include "support/child_process.h"
#include "host_play/wer_host_play.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "common/scoped_resource.h"
#include "support/paths.h"
#include "support/probe_report.h"

namespace lumora::test {
namespace {

// `path` as the line carries it: each "%" doubled for WER's printf-style fill.
std::wstring AsInLine(const std::wstring& path) {
  std::wstring text;
  for (wchar_t c : path) text += c == L'%' ? std::wstring(L"%%") : std::wstring(1, c);
  return text;
}

std::wstring ExpectedInstallerLine(const std::wstring& path, const std::wstring& tid, const std::wstring& exp,
                                   const std::wstring& dump_name = kExampleDumpName) {
  return L"\"" + AsInLine(path) + L"\" -crashdmp -pid=%ld -tid=" + tid + L" -exp=" + exp +
         L" -module=installer -event=%ld -werdumpname=" + dump_name;
}

TEST(BuildInstallerCommandLine, QuotedPathThenTheSwitchesWithSignedNumbers) {
  ScratchDir scratch(L"installer");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.Make(L"Lumora Setup"), L"setup.exe");
  ASSERT_FALSE(setup.empty());
  ChildProcess installer;
  ASSERT_TRUE(installer.Start(setup, L"--mutex --wait"));

  struct NumberCase {
    DWORD tid;
    DWORD address;
    const wchar_t* tid_text;
    const wchar_t* exp_text;
  };
  const NumberCase cases[] = {
      {5678, 4198400, L"5678", L"4198400"},
      {4000000000u, 2147487744u, L"-294967296", L"-2147479552"},
      {0, 0, L"0", L"0"},
      {4294967295u, 2147483648u, L"-1", L"-2147483648"},
      {2147483647u, 2147483647u, L"2147483647", L"2147483647"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.tid_text);
    const size_t handles = CountOwnHandles();
    EXPECT_EQ(ExpectedInstallerLine(setup, c.tid_text, c.exp_text),
              BuildInstallerCommandLine(installer.pid(), c.tid, c.address, kExampleDumpName));
    EXPECT_EQ(handles, CountOwnHandles());
  }
}

TEST(BuildInstallerCommandLine, AnEndedInstallerKeepsItsPathNothingWhenTheProcessCannotBeOpened) {
  ScratchDir scratch(L"installer-gone");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.path(), L"setup.exe");
  ASSERT_FALSE(setup.empty());

  // Ended, but this test still holds its handle: the process can be opened,
  // and the kernel's record of its image outlives its loader list.
  ChildProcess exited;
  ASSERT_TRUE(exited.Start(setup, L"--exit=0", false));
  ASSERT_EQ(0u, exited.Wait());
  size_t handles = CountOwnHandles();
  const std::wstring ended_line = BuildInstallerCommandLine(exited.pid(), 5678, 4198400, kExampleDumpName);
  EXPECT_EQ(handles, CountOwnHandles());
  EXPECT_EQ(ExpectedInstallerLine(setup, L"5678", L"4198400"), ended_line);

  // Ids no process can have. (Under Wine a process that has just ended can
  // still be opened for a moment after its last handle is closed.)
  for (DWORD id : {0u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(id);
    handles = CountOwnHandles();
    const std::wstring line = BuildInstallerCommandLine(id, 5678, 4198400, kExampleDumpName);
    EXPECT_EQ(handles, CountOwnHandles());
    EXPECT_EQ(L"", line);
  }
}

// Starts `line` as WER does, with no program name of its own, but held
// suspended: the program CreateProcess chose, as a full path, or empty.
struct StartedLine {
  PROCESS_INFORMATION info = {};
  ScopedHandle process;  // info's handles
  ScopedHandle thread;
  std::wstring image;

  ~StartedLine() {
    if (process) {
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), 10000);
    }
  }

  bool Start(std::wstring line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &info))
      return false;
    process.reset(info.hProcess);
    thread.reset(info.hThread);
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (::QueryFullProcessImageNameW(info.hProcess, 0, path, &size)) image.assign(path, size);
    return true;
  }

  // Lets the program run to its end; its exit code.
  DWORD Run() {
    ::ResumeThread(info.hThread);
    if (::WaitForSingleObject(info.hProcess, 20000) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

TEST(BuildInstallerCommandLine, StartsTheInstallerFromAFolderWithABlankAndNeverThePlantedDecoy) {
  ScratchDir scratch(L"decoy");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.Make(L"Lumora Setup"), L"setup.exe");
  ASSERT_FALSE(setup.empty());
  // Where a line that starts unquoted with "<dir>\Lumora Setup\setup.exe"
  // reaches first.
  const std::wstring decoy = CopyProgramAs(L"launch_marker.exe", scratch.path(), L"Lumora.exe");
  ASSERT_FALSE(decoy.empty());
  const std::wstring decoy_marker = decoy + L".ran";

  ChildProcess installer;
  ASSERT_TRUE(installer.Start(setup, L"--mutex --wait"));
  const std::wstring built = BuildInstallerCommandLine(installer.pid(), 5678, 4198400, kExampleDumpName);
  ASSERT_EQ(ExpectedInstallerLine(setup, L"5678", L"4198400"), built);
  const std::wstring line = host_play::FillLikeWer(built, installer.pid(), reinterpret_cast<HANDLE>(1234), nullptr);
  ASSERT_EQ(std::wstring::npos, line.find(L"%ld"));

  {
    StartedLine started;
    ASSERT_TRUE(started.Start(line)) << ::GetLastError();
    EXPECT_EQ(setup, started.image);
    // The installer received the whole line as its own.
    EXPECT_EQ(line, ReadRemoteCommandLine(started.info.hProcess));
  }
  EXPECT_FALSE(FileExists(decoy_marker)) << "the decoy ran";

  // The unquoted form the quotes replace starts the decoy: the trap is real.
  const std::wstring unquoted = setup + line.substr(setup.size() + 2);
  StartedLine wrong;
  ASSERT_TRUE(wrong.Start(unquoted)) << ::GetLastError();
  EXPECT_EQ(decoy, wrong.image);
  EXPECT_EQ(0u, wrong.Run());
  EXPECT_TRUE(FileExists(decoy_marker));
  EXPECT_EQ(unquoted, ProbeReport::FromFile(decoy_marker).One(L"command_line"));
}

// What a hostile installer writes over its own loader entry: the path the
// loader list gives for its executable, closing the quotes early and adding
// a command of its choice.
std::wstring HostileImagePath(const std::wstring& marker) {
  return L"C:\\windows\\system32\\cmd.exe\" /c echo INJECTED>" + marker + L" & rem \"";
}

TEST(BuildInstallerCommandLine, NamesTheImageTheKernelRecordedNotTheOneTheProcessWroteIntoItsLoaderList) {
  ScratchDir scratch(L"hostile");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.path(), L"setup.exe");
  ASSERT_FALSE(setup.empty());
  const std::wstring marker = scratch.Join(L"injected.txt");
  const std::wstring hostile = HostileImagePath(marker);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMORA_PUPPET_IMAGE_PATH", hostile.c_str()));
  ChildProcess installer;
  const bool started = installer.Start(setup, L"--mutex --corrupt=image-path --wait");
  ::SetEnvironmentVariableW(L"LUMORA_PUPPET_IMAGE_PATH", nullptr);
  ASSERT_TRUE(started);

  // The attack is in place: the process's own loader list names cmd.exe.
  wchar_t listed[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetModuleFileNameExW(installer.process(), nullptr, listed, MAX_PATH));
  ASSERT_EQ(hostile, std::wstring(listed));

  const std::wstring built = BuildInstallerCommandLine(installer.pid(), 5678, 4198400, kExampleDumpName);
  EXPECT_EQ(ExpectedInstallerLine(setup, L"5678", L"4198400"), built);
  {
    StartedLine restarted;
    ASSERT_TRUE(
        restarted.Start(host_play::FillLikeWer(built, installer.pid(), reinterpret_cast<HANDLE>(1234), nullptr)))
        << ::GetLastError();
    EXPECT_EQ(setup, restarted.image);
  }
  EXPECT_FALSE(FileExists(marker)) << "cmd.exe ran the installer's command";
}

// QueryFullProcessImageNameW as the module sees it, for answers no real
// process gives: a failure (no answer), and a path with a double quote in it.
BOOL AnswerImageName(const wchar_t* answer, LPWSTR name, PDWORD size) {
  if (answer == nullptr) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::wstring text(answer);
  if (text.size() + 1 > *size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  text.copy(name, text.size());
  name[text.size()] = L'\0';
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

// A puppet running as setup.exe in a scratch folder of its own, holding the
// installer mutex: a crashed installer whose process the line is built for.
struct RunningInstaller {
  explicit RunningInstaller(const wchar_t* label) : scratch(label) {
    const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.path(), L"setup.exe");
    started = !setup.empty() && process.Start(setup, L"--mutex --wait");
  }
  ScratchDir scratch;
  ChildProcess process;
  bool started = false;
};

TEST(BuildInstallerCommandLine, AnImagePathThatCannotBeReadOrHoldsAQuoteLeavesTheQuotesEmpty) {
  RunningInstaller installer(L"installer-unreadable");
  ASSERT_TRUE(installer.started);

  const std::wstring too_long = L"C:\\" + std::wstring(300, L'x') + L"\\setup.exe";
  const wchar_t* answers[] = {nullptr, L"C:\\Lumora\" -evil \"\\setup.exe", L"\"", too_long.c_str()};
  for (const wchar_t* answer : answers) {
    SCOPED_TRACE(answer ? host_play::Narrow(answer) : "the call fails");
    const size_t handles = CountOwnHandles();
    std::wstring line;
    {
      ScopedImportHook<&::QueryFullProcessImageNameW> query(
          ThisModule(),
          [answer](HANDLE, DWORD, LPWSTR name, PDWORD size) { return AnswerImageName(answer, name, size); });
      ASSERT_TRUE(query.installed());
      line = BuildInstallerCommandLine(installer.process.pid(), 5678, 4198400, kExampleDumpName);
    }
    EXPECT_EQ(handles, CountOwnHandles());
    EXPECT_EQ(ExpectedInstallerLine(L"", L"5678", L"4198400"), line);
  }
}

// A path of up to 259 characters is doubled where it holds "%", and the
// dump's name may carry its 33 unguessable characters: together they pass
// the 647 characters the line may have. Such a line is not built at all
// (WER then starts nothing), never cut inside the dump's name or the path.
TEST(BuildInstallerCommandLine, ALineLongerThan647CharactersIsNotBuiltRatherThanCut) {
  RunningInstaller installer(L"installer-long");
  ASSERT_TRUE(installer.started);

  const std::wstring dump_name = L"{2024-05-01-10-20-30-456}-0123456789abcdef0123456789abcdef.dmp";
  ASSERT_EQ(62u, dump_name.size());
  // "C:\<240 %>\<letters>.exe": as many letters as make the line `length`.
  const auto path_for_line_of = [&](size_t length) {
    const std::wstring frame = L"C:\\" + std::wstring(240, L'%') + L"\\.exe";
    const size_t without_letters = ExpectedInstallerLine(frame, L"5678", L"4198400", dump_name).size();
    return length < without_letters
               ? std::wstring()
               : frame.substr(0, frame.size() - 4) + std::wstring(length - without_letters, L'x') + L".exe";
  };
  const std::wstring longest = path_for_line_of(647);
  const std::wstring one_more = path_for_line_of(648);
  // The one that made WER a line cut inside the dump's name.
  const std::wstring reported = L"C:\\" + std::wstring(245, L'%') + L"\\%%%.exe";
  const struct {
    const char* label;
    std::wstring path;
    bool built;
  } cases[] = {
      {"the longest line that fits", longest, true},
      {"one character more", one_more, false},
      {"a \"%\" more, two characters on the line", longest.substr(0, 4) + L"%" + longest.substr(4), false},
      {"the installer path the cut was seen with", reported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Paths the kernel can report: up to 259 characters.
    ASSERT_FALSE(c.path.empty());
    ASSERT_LE(c.path.size(), 259u);
    std::wstring line;
    {
      ScopedImportHook<&::QueryFullProcessImageNameW> query(
          ThisModule(),
          [&c](HANDLE, DWORD, LPWSTR name, PDWORD size) { return AnswerImageName(c.path.c_str(), name, size); });
      ASSERT_TRUE(query.installed());
      line = BuildInstallerCommandLine(installer.process.pid(), 5678, 4198400, dump_name);
    }
    const std::wstring whole = ExpectedInstallerLine(c.path, L"5678", L"4198400", dump_name);
    if (c.built) {
      EXPECT_EQ(647u, whole.size());
      EXPECT_EQ(whole, line);
    } else {
      EXPECT_LT(647u, whole.size());
      EXPECT_EQ(L"", line) << host_play::Narrow(line);
    }
  }
}

TEST(BuildInstallerCommandLine, APercentInItsFolderIsDoubledSoThatTheFilledLineStartsTheRealInstaller) {
  // Folders a download or a user could give the installer: each "%" here
  // would be a conversion in WER's fill ("%s" reads the pid as a string).
  for (const wchar_t* folder : {L"Setup 100%s", L"Lumora%20Setup", L"100%% %ld %n"}) {
    SCOPED_TRACE(host_play::Narrow(folder));
    ScratchDir scratch(L"percent");
    const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.Make(folder), L"setup.exe");
    ASSERT_FALSE(setup.empty());
    ChildProcess installer;
    ASSERT_TRUE(installer.Start(setup, L"--mutex --wait"));

    const std::wstring built = BuildInstallerCommandLine(installer.pid(), 5678, 4198400, kExampleDumpName);
    ASSERT_EQ(ExpectedInstallerLine(setup, L"5678", L"4198400"), built);
    const std::wstring line = host_play::FillLikeWer(built, installer.pid(), reinterpret_cast<HANDLE>(1234), nullptr);
    EXPECT_EQ(L"\"" + setup + L"\" -crashdmp -pid=" + std::to_wstring(installer.pid()) +
                  L" -tid=5678 -exp=4198400 -module=installer -event=1234 -werdumpname=" + kExampleDumpName,
              line);
    StartedLine restarted;
    ASSERT_TRUE(restarted.Start(line)) << ::GetLastError();
    EXPECT_EQ(setup, restarted.image);
  }
}

}  // namespace
}  // namespace lumora::test
