// What the stand-in WER host takes from a module and how it fills the line,
// against a module whose answers the test scripts (scripted_wer_module.dll).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/proc_address.h"
#include "common/scoped_resource.h"
#include "host_play/wer_host_play.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The count of "%ld" is checked as well as the kind of conversion: one or none may stand in a
// line, but a third is refused, since only the process id and the event are there to fill in.
TEST(FillLikeWer, FillsTheTwoLongsAndRefusesAnyOtherConversion) {
  struct Case {
    const wchar_t* line;
    const wchar_t* filled;   // empty: refused
    const wchar_t* problem;  // part of the reason given when refused
  };
  // A doubled percent sign is an escape and comes out single, so "100%%s" fills to "100%s".
  // Positions in the reasons count from 1: in "-pid=%d" five characters precede the percent sign,
  // which gives character 6.
  const Case cases[] = {
      {L"\"C:\\r.exe\" -pid=%ld -event=%ld", L"\"C:\\r.exe\" -pid=812 -event=1234", L""},
      {L"-pid=%ld", L"-pid=812", L""},
      {L"no placeholders", L"no placeholders", L""},
      {L"\"C:\\Setup 100%%s\\setup.exe\" -pid=%ld", L"\"C:\\Setup 100%s\\setup.exe\" -pid=812", L""},
      {L"-pid=%ld -event=%ld -again=%ld", L"", L"3 \"%ld\""},
      {L"%ld%ld%ld%ld", L"", L"4 \"%ld\""},
      {L"\"C:\\Setup 100%s\\setup.exe\" -pid=%ld", L"", L"\"%s\\\" at character 14"},
      {L"-pid=%d", L"", L"\"%d\" at character 6"},
      {L"-pid=%lu", L"", L"\"%lu\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.line));
    // Starts out non-empty so that the check for an empty reason passes only if a successful fill
    // clears what the caller left there.
    std::wstring problem = L"not cleared";
    const std::wstring filled = host_play::FillLikeWer(c.line, 812, reinterpret_cast<HANDLE>(1234), &problem);
    EXPECT_EQ(filled, c.filled);
    if (*c.filled != L'\0') {
      EXPECT_EQ(problem, L"");
    } else {
      EXPECT_THAT(host_play::Narrow(problem), HasSubstr(host_play::Narrow(c.problem)));
    }
  }
}

// WER takes the size it gets back as the line's length with its zero: a
// line whose last character there is not the zero is no line it can start.
TEST(PlayWerHost, TakesALineOnlyWithItsTerminatorWhereTheSizeSaysItEnds) {
  // With its placeholders unfilled this is 37 characters, so a complete answer is 38 with the
  // zero, at index 37.
  const std::wstring text = L"\"C:\\reporter.exe\" -pid=%ld -event=%ld";
  const DWORD length = static_cast<DWORD>(text.size());
  struct Case {
    const char* what;
    DWORD written;  // characters copied into the buffer, the terminator included if counted
    DWORD size_back;
    bool taken;
  };
  // In the second and third cases the size 37 makes index 36 the last character, which is the "d"
  // of "%ld". In the fourth, index 37 was never written by the module, so the refusal also depends
  // on the host's buffer not already holding a zero there.
  const Case cases[] = {
      {"the line and its zero, counted", length + 1, length + 1, true},
      {"the line without its zero, its length given back", length, length, false},
      {"the line and its zero, the zero not counted", length + 1, length, false},
      {"the line without its zero, one more given back", length, length + 1, false},
  };
  const ScopedModule scripted(::LoadLibraryW(BinPath(L"scripted_wer_module.dll").c_str()));
  ASSERT_TRUE(scripted) << Win32Error("LoadLibraryW");
  auto* script = lumora::ProcAddress<void WINAPI(LPCWSTR, DWORD, DWORD)>(scripted.get(), "ScriptLaunchAnswer");
  ASSERT_NE(script, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The answer has to be set before the host plays, as each case needs its own.
    script(text.c_str(), c.written, c.size_back);
    static WER_RUNTIME_EXCEPTION_INFORMATION information = {};
    information.dwSize = sizeof(information);
    information.hProcess = ::GetCurrentProcess();
    information.hThread = ::GetCurrentThread();
    host_play::HostPlayOptions options;
    // Nothing is started; the host only says what it would start.
    options.launch = false;
    std::vector<std::wstring> said;
    const host_play::HostPlayResult result =
        host_play::PlayWerHost(BinPath(L"scripted_wer_module.dll"), information, options,
                               [&](const std::wstring& line) { said.push_back(line); });
    ASSERT_TRUE(result.played);
    // Holds for the refused cases too: the call itself succeeds, and only the size and the buffer
    // decide whether the line is taken.
    EXPECT_EQ(result.launch_result, S_OK);
    EXPECT_EQ(result.size_back, c.size_back);
    if (c.taken) {
      // The result keeps the line as the module gave it, with "%ld" still in place.
      EXPECT_EQ(result.command_line, text);
      EXPECT_THAT(said,
                  Contains(L"command line (" + std::to_wstring(length + 1) + L" characters with its zero): " + text));
      EXPECT_THAT(said, Contains(StartsWith(L"WER would start: ")));
    } else {
      EXPECT_EQ(result.command_line, L"");
      EXPECT_THAT(said, Contains(L"no usable command line came back (size " + std::to_wstring(c.size_back) + L")"));
      EXPECT_THAT(said, Not(Contains(StartsWith(L"command line ("))));
      EXPECT_THAT(said, Not(Contains(StartsWith(L"WER would start: "))));
    }
  }
}

}  // namespace
}  // namespace lumora::test
