// The guards of function-local statics as the module's own C++ runtime
// support keeps them (runtime_probe.dll is built with it, as the DLL is):
// threads let go together at a static that is not made yet. The language
// promises that its initializer runs once to completion, that every thread
// that reaches it sees it made, and that an initializer that throws is run
// again by the next thread that arrives.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/fresh_module.h"
#include "support/paths.h"
#include "support/together.h"

namespace lumora::test {
namespace {

// The probe's answers: the static made, or the throw of its initializer.
constexpr DWORD kStaticMade = 0x600D;
constexpr DWORD kStaticThrew = 0xBAD;

constexpr int kThreads = 8;

using StaticRead = DWORD WINAPI();
using RunCount = LONG WINAPI(DWORD);

// What each of kThreads threads found, all of them having reached `read` at
// the same moment; empty when the threads could not be run together.
std::vector<DWORD> ReadTogether(StaticRead* read) {
  std::vector<DWORD> seen(kThreads, 0);
  // Each thread reads once: the step answers false after its first run.
  const bool ran = RunTogether(kThreads, 30000, [&](int thread) {
    seen[thread] = read();
    return false;
  });
  return ran ? seen : std::vector<DWORD>();
}

TEST(RuntimeGuards, ThreadsMeetingAStaticThatIsNotMadeYetRunItsInitializerOnceAndAllSeeItMade) {
  FreshModule probe(BinPath(L"runtime_probe.dll"));
  ASSERT_TRUE(probe);
  auto* read = probe.Export<StaticRead>("SlowStatic");
  auto* runs = probe.Export<RunCount>("InitializerRuns");
  ASSERT_TRUE(read != nullptr && runs != nullptr);

  const std::vector<DWORD> seen = ReadTogether(read);
  ASSERT_EQ(static_cast<size_t>(kThreads), seen.size()) << "the threads were not let go together";
  EXPECT_EQ(1, runs(0));
  for (int thread = 0; thread < kThreads; ++thread) EXPECT_EQ(kStaticMade, seen[thread]) << "thread " << thread;
}

TEST(RuntimeGuards, AnInitializerThatThrowsIsRunAgainByOneOfTheWaitingThreads) {
  FreshModule probe(BinPath(L"runtime_probe.dll"));
  ASSERT_TRUE(probe);
  auto* read = probe.Export<StaticRead>("StaticThatThrowsFirst");
  auto* runs = probe.Export<RunCount>("InitializerRuns");
  ASSERT_TRUE(read != nullptr && runs != nullptr);

  const std::vector<DWORD> seen = ReadTogether(read);
  ASSERT_EQ(static_cast<size_t>(kThreads), seen.size()) << "the threads were not let go together";
  // The first run throws; the second, on a thread that waited, makes it.
  EXPECT_EQ(2, runs(1));
  int threw = 0;
  int made = 0;
  for (DWORD value : seen) {
    if (value == kStaticThrew) ++threw;
    if (value == kStaticMade) ++made;
  }
  EXPECT_EQ(1, threw);
  EXPECT_EQ(kThreads - 1, made);
}

}  // namespace
}  // namespace lumora::test
