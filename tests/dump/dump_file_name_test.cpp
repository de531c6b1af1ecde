// The dump's file name: its exact shape, and one reading of the local clock
// per loaded instance.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "dump/dump_file_name.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/random_source.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

SYSTEMTIME Instant(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds,
                   WORD day_of_week = 0) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDayOfWeek = day_of_week;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  return time;
}

struct FormatCase {
  const char* label;
  SYSTEMTIME time;
  const wchar_t* expected;
};

TEST(FormatDumpFileName, WritesEveryFieldAtItsWidthInsideBraces) {
  const FormatCase cases[] = {
      // The day of the week is deliberately wrong: it is no part of the name.
      {"afternoon in March", Instant(2024, 3, 7, 14, 5, 9, 42, 6), L"{2024-03-07-14-05-09-042}.dmp"},
      {"last instant of a year", Instant(2024, 12, 31, 23, 59, 59, 999, 2), L"{2024-12-31-23-59-59-999}.dmp"},
      {"all fields at their smallest", Instant(1601, 1, 1, 0, 0, 0, 0), L"{1601-01-01-00-00-00-000}.dmp"},
      {"three-digit year padded with a blank", Instant(999, 10, 20, 10, 30, 40, 500), L"{ 999-10-20-10-30-40-500}.dmp"},
      {"five-digit year keeps all its digits", Instant(30827, 12, 31, 23, 59, 59, 999),
       L"{30827-12-31-23-59-59-999}.dmp"},
      {"single-digit milliseconds get two zeros", Instant(2030, 6, 15, 9, 8, 7, 5), L"{2030-06-15-09-08-07-005}.dmp"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(std::wstring(c.expected), FormatDumpFileName(c.time)) << c.label;
  }
}

struct CacheCase {
  const char* label;
  SYSTEMTIME first;
  SYSTEMTIME later;
  const wchar_t* expected;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.label; }

// Each instance runs in a process of its own, so every one starts with the
// name not yet fixed, as a freshly loaded module does.
class DumpFileNameCache : public testing::TestWithParam<CacheCase> {};

TEST_P(DumpFileNameCache, OneReadingOfTheClockFixesTheNameForGood) {
  const CacheCase& c = GetParam();
  int clock_readings = 0;
  {
    // Hands out `first` on the first reading of the clock and `later` on
    // every further one, and counts the readings.
    ScopedImportHook<&::GetLocalTime> hook(ThisModule(), [&](LPSYSTEMTIME time) {
      *time = clock_readings == 0 ? c.first : c.later;
      ++clock_readings;
    });
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(std::wstring(c.expected), GetDumpFileName());
    EXPECT_EQ(1, clock_readings);
    EXPECT_EQ(std::wstring(c.expected), GetDumpFileName());
    EXPECT_EQ(1, clock_readings) << "the second request read the clock again";
  }
  // With the real clock back, the name still does not move.
  EXPECT_EQ(std::wstring(c.expected), GetDumpFileName());
}

INSTANTIATE_TEST_SUITE_P(
    Instants, DumpFileNameCache,
    testing::Values(CacheCase{"ordinary instant", Instant(2024, 3, 7, 14, 5, 9, 42), Instant(2024, 3, 7, 14, 6, 10, 43),
                              L"{2024-03-07-14-05-09-042}.dmp"},
                    // Fields taken from more than one reading would mix the old year with
                    // the new one.
                    CacheCase{"last millisecond of a year", Instant(2024, 12, 31, 23, 59, 59, 999),
                              Instant(2025, 1, 1, 0, 0, 0, 0), L"{2024-12-31-23-59-59-999}.dmp"}),
    [](const testing::TestParamInfo<CacheCase>& info) { return info.index == 0 ? "Ordinary" : "YearEnd"; });

TEST(GetDumpFileName, RealClockGivesTheLocalTimeOfTheFirstRequest) {
  SYSTEMTIME before = {};
  ::GetLocalTime(&before);
  const std::wstring name = GetDumpFileName();
  SYSTEMTIME after = {};
  ::GetLocalTime(&after);

  // With four-digit years and fixed-width fields, the names of two instants
  // sort as the instants do.
  ASSERT_EQ(29u, name.size()) << name;
  EXPECT_LE(FormatDumpFileName(before), name);
  EXPECT_GE(FormatDumpFileName(after), name);
  EXPECT_EQ(name, GetDumpFileName());
}

TEST(WithUnguessablePart, PutsThirtyTwoRandomHexDigitsBeforeTheExtension) {
  const std::wstring name = L"{2024-03-07-14-05-09-042}.dmp";
  std::set<std::wstring> seen;
  for (int i = 0; i < 8; ++i) {
    const std::wstring made = WithUnguessablePart(name);
    ASSERT_EQ(name.size() + 33, made.size()) << host_play::Narrow(made);
    EXPECT_EQ(L"{2024-03-07-14-05-09-042}-", made.substr(0, 26));
    EXPECT_EQ(L".dmp", made.substr(made.size() - 4));
    EXPECT_EQ(made.size() - 4, made.find_first_not_of(L"0123456789abcdef", 26)) << host_play::Narrow(made);
    seen.insert(made);
  }
  EXPECT_EQ(8u, seen.size()) << "a new part each time";
  // Only a dump's name gets one.
  for (const wchar_t* other : {L"", L"dmp", L"{2024}.txt", L"{2024}.dmp.txt"}) {
    EXPECT_EQ(L"", WithUnguessablePart(other)) << host_play::Narrow(other);
  }
}

// Two random bytes and fourteen zeros would still be 32 hex digits, but only
// 65,536 names: each of the sixteen bytes drawn must reach the name, high
// digit first.
TEST(WithUnguessablePart, EachOfTheSixteenBytesDrawnReachesTheName) {
  const struct {
    std::vector<UCHAR> drawn;
    const wchar_t* part;
  } cases[] = {
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
       L"0123456789abcdeffedcba9876543210"},
      {{0xff, 0x80, 0x7f, 0x00, 0x0f, 0xf0, 0x11, 0x5a, 0xa5, 0x3c, 0xc3, 0x69, 0x96, 0xee, 0x01, 0xfe},
       L"ff807f000ff0115aa53cc36996ee01fe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.part));
    ScopedRandomSource source(RandomAnswer::kBytes, c.drawn);
    ASSERT_TRUE(source.installed());
    EXPECT_EQ(std::wstring(L"{2024-03-07-14-05-09-042}-") + c.part + L".dmp",
              WithUnguessablePart(L"{2024-03-07-14-05-09-042}.dmp"));
    EXPECT_EQ(std::vector<ULONG>{16}, source.requests()) << "one draw of all sixteen bytes";
  }
}

}  // namespace
}  // namespace lumora::test
