// The temporary directory, one answer for the module's writer and for the
// host play that the doctor and the stand-in host use: the same limit of
// 1,024 characters on both sides. Windows and Wine hand out at most
// MAX_PATH + 1 characters for real, so the longer answers are made by
// intercepting GetTempPathW, which the test program imports for both.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/temp_directory.h"
#include "host_play/wer_host_play.h"
#include "host_play/output_line.h"
#include "host_play/dump_files.h"
#include "support/import_hook.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

TEST(FindTempDirectory, TakesUpTo1023CharactersForTheWriterAndTheHostPlayAlike) {
  // GetTempPathW as documented, for a directory of the case's choosing: the
  // text and its zero when they fit, else the size they need; `fail` makes
  // it fail instead.
  std::wstring directory;
  bool fail = false;
  DWORD offered = 0;
  ScopedImportHook<&::GetTempPathW> hook(ThisModule(), [&](DWORD size, LPWSTR buffer) -> DWORD {
    offered = size;
    if (fail) {
      ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    const DWORD length = static_cast<DWORD>(directory.size());
    if (length >= size) return length + 1;
    std::copy(directory.c_str(), directory.c_str() + length + 1, buffer);
    return length;
  });
  ASSERT_TRUE(hook.installed());
  const auto directory_of = [](size_t length) { return L"C:\\" + std::wstring(length - 4, L'd') + L"\\"; };

  const struct {
    const char* label;
    std::wstring directory;
    bool fail;
    TempDirectoryProblem problem;
    DWORD needed;
  } cases[] = {
      {"a short directory", L"C:\\Temp\\", false, TempDirectoryProblem::kNone, 0},
      {"longer than MAX_PATH", directory_of(600), false, TempDirectoryProblem::kNone, 0},
      {"1023 characters, the longest that fits", directory_of(1023), false, TempDirectoryProblem::kNone, 0},
      {"1024 characters", directory_of(1024), false, TempDirectoryProblem::kTooLong, 1025},
      {"the query fails", L"", true, TempDirectoryProblem::kQueryFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    directory = c.directory;
    fail = c.fail;
    const TempDirectoryFinding found = FindTempDirectory();
    EXPECT_EQ(kTempDirectoryCapacity, offered);
    EXPECT_EQ(c.problem, found.problem) << host_play::Narrow(TempDirectoryProblemText(found.problem));
    EXPECT_EQ(c.needed, found.needed);
    EXPECT_EQ(c.fail ? static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND) : static_cast<DWORD>(ERROR_SUCCESS), found.error);
    const std::wstring expected = c.problem == TempDirectoryProblem::kNone ? c.directory : L"";
    EXPECT_EQ(expected, found.path);
    EXPECT_EQ(expected, GetTempDirectory());
    EXPECT_EQ(expected, host_play::TempDirectory()) << "the host play's answer is the module's";
  }
}

}  // namespace
}  // namespace lumora::test
