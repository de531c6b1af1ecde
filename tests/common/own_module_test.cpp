// The files of the module that holds the library and of the running program,
// as GetModuleFileNameW answers them; a path cut at MAX_PATH comes from an
// interception (no folder of that depth is made here).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/own_module.h"
#include "support/import_hook.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

// GetModuleFileNameW answering `answer` as the function documents a path
// of that length: cut to the buffer without a terminator, the buffer's size
// and ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD Answer(const std::wstring& answer, LPWSTR buffer, DWORD size) {
  if (answer.size() >= size) {
    answer.copy(buffer, size);
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  answer.copy(buffer, answer.size());
  buffer[answer.size()] = L'\0';
  ::SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(answer.size());
}

TEST(OwnModule, NamesTheRealFilesOfThisProgram) {
  // The library is linked into this test program: both are its file.
  wchar_t real[MAX_PATH] = {};
  ASSERT_NE(0u, reinterpret_cast<decltype(&::GetModuleFileNameW)>(ExportOf("kernel32.dll", "GetModuleFileNameW"))(
                    nullptr, real, MAX_PATH));
  EXPECT_EQ(std::wstring(real), GetRunningProgramPath());
  EXPECT_EQ(std::wstring(real), GetOwnModuleFileName());
  EXPECT_EQ(BinDir(), GetOwnModuleDirectory());
}

TEST(OwnModule, APathCutAtMaxPathIsNoPath) {
  // A folder whose reporter "beside the module" a cut path would name.
  const std::wstring parent = L"C:\\Lumora";
  const struct {
    const char* label;
    size_t length;
    bool whole;
  } cases[] = {
      {"the longest path that fits", MAX_PATH - 1, true},
      {"one character more", MAX_PATH, false},
      {"far longer", MAX_PATH + 40, false},
  };
  std::wstring answer;
  ScopedImportHook<&::GetModuleFileNameW> hook(
      ThisModule(), [&](HMODULE, LPWSTR buffer, DWORD size) { return Answer(answer, buffer, size); });
  ASSERT_TRUE(hook.installed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring tail = L"\\lumorawer.dll";
    answer = parent + L"\\" + std::wstring(c.length - parent.size() - 1 - tail.size(), L'd') + tail;
    ASSERT_EQ(c.length, answer.size());
    EXPECT_EQ(c.whole ? answer : L"", GetOwnModuleFileName());
    EXPECT_EQ(c.whole ? answer.substr(0, answer.size() - tail.size()) : L"", GetOwnModuleDirectory());
    EXPECT_EQ(c.whole ? answer : L"", GetRunningProgramPath());
  }
}

}  // namespace
}  // namespace lumora::test
