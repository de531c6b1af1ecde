// The text helpers at the edges of their ranges.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/text.h"
#include "support/paths.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

TEST(UnsignedDecimal, WritesEveryDigitUpToTheLargestDword) {
  struct DecimalCase {
    DWORD value;
    const wchar_t* text;
  };
  // 9 and 10 sit on either side of the step to a second digit, and 1000000000 shows that inner and
  // trailing zeros are kept. 2147483648 is the first value that would come out negative if it
  // passed through a signed LONG.
  const DecimalCase cases[] = {
      {0, L"0"},
      {9, L"9"},
      {10, L"10"},
      {1000000000, L"1000000000"},
      {2147483648u, L"2147483648"},
      {4294967295u, L"4294967295"},
  };
  for (const DecimalCase& c : cases) EXPECT_EQ(c.text, UnsignedDecimal(c.value)) << c.value;
}

TEST(SignedDecimal, HasAMinusOnlyBelowZeroDownToLongMin) {
  struct DecimalCase {
    LONG value;
    const wchar_t* text;
  };
  // LONG_MIN has no positive counterpart in a LONG, so negating it before taking digits would
  // overflow; LONG_MIN + 1 is the lowest value that can be negated, to 2147483647.
  const DecimalCase cases[] = {
      {0, L"0"},
      {1, L"1"},
      {-1, L"-1"},
      {-10, L"-10"},
      {LONG_MAX, L"2147483647"},
      {LONG_MIN, L"-2147483648"},
      {LONG_MIN + 1, L"-2147483647"},
  };
  for (const DecimalCase& c : cases) EXPECT_EQ(c.text, SignedDecimal(c.value)) << c.value;
}

TEST(SplitAtLastBackslash, CutsAtTheLastBackslashAndNowhereElse) {
  struct SplitCase {
    std::wstring path;
    // Tells "\tavi.exe" from "tavi.exe": both give an empty directory and the same file name.
    bool has_backslash;
    std::wstring directory;
    std::wstring file_name;
  };
  // The backslash at the cut belongs to neither part, so "C:\" gives "C:" and an empty file name.
  const SplitCase cases[] = {
      {L"C:\\Suite\\lumora6\\lumorawer.dll", true, L"C:\\Suite\\lumora6", L"lumorawer.dll"},
      {L"\\\\server\\share\\tavi.exe", true, L"\\\\server\\share", L"tavi.exe"},
      {L"C:\\", true, L"C:", L""},
      {L"\\tavi.exe", true, L"", L"tavi.exe"},
      {L"tavi.exe", false, L"", L"tavi.exe"},
      {L"C:/Suite/tavi.exe", false, L"", L"C:/Suite/tavi.exe"},  // a slash does not cut
      {L"", false, L"", L""},
  };
  for (const SplitCase& c : cases) {
    const PathParts parts = SplitAtLastBackslash(c.path);
    EXPECT_EQ(c.has_backslash, parts.has_backslash) << host_play::Narrow(c.path);
    EXPECT_EQ(c.directory, parts.directory) << host_play::Narrow(c.path);
    EXPECT_EQ(c.file_name, parts.file_name) << host_play::Narrow(c.path);
  }
}

}  // namespace
}  // namespace lumora::test
