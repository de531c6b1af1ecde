// The installer's form of the command line, read from a real puppet running
// as setup.exe, and started the way WER starts it: the quoted path must
// start the installer even from a folder with a blank, where an unquoted
// one reaches a program planted in the folder above.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "reporter/reporter_command_line.h"
#include "reporter_rig.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

std::wstring ExpectedInstallerLine(const std::wstring& path, const std::wstring& tid, const std::wstring& exp) {
  return L"\"" + path + L"\" -crashdmp -pid=%ld -tid=" + tid + L" -exp=" + exp +
         L" -module=installer -event=%ld -werdumpname=" + kExampleDumpName;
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

TEST(BuildInstallerCommandLine, EmptyQuotesWhenThePathCannotBeReadNothingWhenTheProcessCannotBeOpened) {
  ScratchDir scratch(L"installer-gone");
  const std::wstring setup = CopyProgramAs(L"puppet.exe", scratch.path(), L"setup.exe");
  ASSERT_FALSE(setup.empty());

  // Ended, but this test still holds its handle: the process can be opened,
  // its modules can no longer be read.
  ChildProcess exited;
  ASSERT_TRUE(exited.Start(setup, L"--exit=0", false));
  ASSERT_EQ(0u, exited.Wait());
  size_t handles = CountOwnHandles();
  EXPECT_EQ(ExpectedInstallerLine(L"", L"5678", L"4198400"),
            BuildInstallerCommandLine(exited.pid(), 5678, 4198400, kExampleDumpName));
  EXPECT_EQ(handles, CountOwnHandles());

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

// WER's part: the first "%ld" becomes the crashed process's id, the second
// an event handle.
std::wstring ReplacePlaceholders(std::wstring line, DWORD pid, DWORD event) {
  const std::wstring values[2] = {std::to_wstring(pid), std::to_wstring(event)};
  size_t at = 0;
  for (const std::wstring& value : values) {
    at = line.find(L"%ld", at);
    if (at == std::wstring::npos) return line;
    line.replace(at, 3, value);
    at += value.size();
  }
  return line;
}

// Starts `line` as WER does, with no program name of its own, but held
// suspended: the program CreateProcess chose, as a full path, or empty.
struct StartedLine {
  PROCESS_INFORMATION info = {};
  std::wstring image;

  ~StartedLine() {
    if (info.hProcess) {
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, 10000);
      ::CloseHandle(info.hProcess);
    }
    if (info.hThread) ::CloseHandle(info.hThread);
  }

  bool Start(std::wstring line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &info))
      return false;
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
  const std::wstring line = ReplacePlaceholders(built, installer.pid(), 1234);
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
}

}  // namespace
}  // namespace lumora::test
