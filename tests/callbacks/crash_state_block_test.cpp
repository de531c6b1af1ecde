// The crash-state walk on real chains of processes: puppets under suite and
// other names, each starting the next, with walk_probe at the bottom in the
// place of WER's host. The probe runs the walk and prints what it did on the
// standard output the chain passes on.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_state_block.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/probe_report.h"
#include "support/win32_error.h"
#include "host_play/command_line.h"

namespace lumora::test {
namespace {

constexpr wchar_t kPrefix[] = L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}";

TEST(CrashStateBlockName, IsTheFixedTextAndTheIdAsSignedDecimal) {
  struct Case {
    DWORD pid;
    const wchar_t* number;
  };
  const Case cases[] = {
      {812, L"812"},        {0, L"0"}, {4, L"4"}, {0x7FFFFFFFu, L"2147483647"}, {0x80000000u, L"-2147483648"},
      {0xFFFFFFFFu, L"-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(kPrefix) + c.number, CrashStateBlockName(c.pid)) << c.pid;
  }
  EXPECT_EQ(L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}812", CrashStateBlockName(812));
}

TEST(ParentProcessId, IsTheSnapshotsParentOrZeroForAnEndedProcess) {
  ScratchDir dir;
  const std::wstring image = PuppetAs(dir, L"tavi.exe");
  ASSERT_FALSE(image.empty());
  ChildProcess child;
  ASSERT_TRUE(child.Start(image, L"--wait")) << Win32Error("ChildProcess::Start");
  EXPECT_EQ(::GetCurrentProcessId(), GetParentProcessId(child.pid()));

  const DWORD ended = IdOfEndedProcess(dir, L"tavi.exe");
  ASSERT_NE(0u, ended);
  EXPECT_EQ(0u, GetParentProcessId(ended));
}

// One process of a chain: its image name and its own puppet actions.
struct Link {
  const wchar_t* image_name;
  const wchar_t* actions;
};

// Starts links[0], which starts links[1], ..., whose last starts the probe;
// the probe's report comes back on the standard output they pass on.
ChainRun RunWalkChain(const ScratchDir& dir, const std::vector<Link>& links, const std::wstring& probe_options) {
  std::wstring rest = host_play::QuoteArgument(BinPath(L"walk_probe.exe")) + probe_options;
  for (size_t i = links.size(); i-- > 0;) {
    const std::wstring image = PuppetAs(dir, links[i].image_name);
    if (image.empty()) return ChainRun();
    rest = host_play::QuoteArgument(image) + L" " + links[i].actions + L" --child " + rest;
  }
  return RunChain(rest, dir);
}

// The calls as the probe records them: access, inheritance, name.
std::wstring BlockLookup(const std::wstring& pid) { return std::to_wstring(FILE_MAP_READ) + L" 0 " + kPrefix + pid; }
std::wstring MutexLookup(const std::wstring& pid) { return std::to_wstring(SYNCHRONIZE) + L" 0 " + pid + L"installer"; }
// Read-only, the whole block from offset 0.
std::wstring WholeBlockView() { return std::to_wstring(FILE_MAP_READ) + L" 0 0 0"; }

TEST(CrashHandledInProcess, WalksFromTheHostsParentThroughSuiteProcessesOnly) {
  struct Case {
    const char* what;
    std::vector<Link> chain;  // top first; the last link is the host's parent
    const wchar_t* probe_options;
    bool handled;
    bool installer;
    size_t blocks_looked_for;           // nearest ancestors first
    bool block_found;                   // the last block looked for exists
    std::vector<size_t> mutexes_asked;  // ancestors asked about their installer mutex
  };
  const Case cases[] = {
      {"parent's flag set", {{L"tavi.exe", L"--block=1"}}, L"", true, false, 1, true, {}},
      {"parent's flag clear decides, whatever its parent says",
       {{L"gelm.exe", L"--block=1"}, {L"drell.exe", L"--block=0"}},
       L"",
       false,
       false,
       1,
       true,
       {}},
      {"parent without a block, grandparent's flag set",
       {{L"tavi.exe", L"--block=1"}, {L"drell.exe", L""}},
       L"",
       true,
       false,
       2,
       true,
       {}},
      {"names compared without case",
       {{L"REDORAD.EXE", L"--block=1"}, {L"Drell.Exe", L""}},
       L"",
       true,
       false,
       2,
       true,
       {}},
      {"parent outside the suite, even with a block of its own",
       {{L"tavi.exe", L"--block=1"}, {L"other.exe", L"--block=1"}},
       L"",
       false,
       false,
       0,
       false,
       {0}},
      {"suite parent without a block, its parent outside the suite",
       {{L"other.exe", L"--block=1"}, {L"drell.exe", L""}},
       L"",
       false,
       false,
       1,
       false,
       {1}},
      {"suite parent without a block, then this test program", {{L"drell.exe", L""}}, L"", false, false, 1, false, {1}},
      {"five suite processes without a block; the sixth is never examined",
       {{L"tavi.exe", L"--block=1"},
        {L"drell.exe", L""},
        {L"gelm.exe", L""},
        {L"redorad.exe", L""},
        {L"dezeravezozi.exe", L""},
        {L"rodezodu.exe", L""}},
       L"",
       false,
       false,
       5,
       false,
       {}},
      {"the fifth process is still examined",
       {{L"tavi.exe", L"--block=1"},
        {L"gelm.exe", L""},
        {L"redorad.exe", L""},
        {L"dezeravezozi.exe", L""},
        {L"rodezodu.exe", L""}},
       L"",
       true,
       false,
       5,
       true,
       {}},
      {"an installer on the way sets the flag",
       {{L"setup.exe", L"--mutex"}, {L"drell.exe", L""}},
       L"",
       false,
       true,
       2,
       false,
       {1, 2}},
      {"an installer's own block decides",
       {{L"setup.exe", L"--mutex --block=1"}, {L"dodaredad+.exe", L""}},
       L"",
       true,
       true,
       2,
       true,
       {1}},
      {"a block whose view cannot be mapped answers no",
       {{L"tavi.exe", L"--block=1"}, {L"drell.exe", L"--block=1"}},
       L" --fail-map",
       false,
       false,
       1,
       true,
       {}},
      // Nothing committed: on Windows the first read of byte 0 faults. The
      // nearer block decides, so the grandparent's flag does not count.
      {"a block with nothing committed answers no",
       {{L"tavi.exe", L"--block=1"}, {L"drell.exe", L"--reserved-block"}},
       L"",
       false,
       false,
       1,
       true,
       {}},
      // What Wine's reserved view does not do: fault on the read.
      {"a block whose first byte faults answers no, and the host lives on",
       {{L"tavi.exe", L"--block=1"}, {L"drell.exe", L"--block=1"}},
       L" --unreadable-view",
       false,
       false,
       1,
       true,
       {}},
      // The page is committed and readable as far as VirtualQuery can tell,
      // and the read still fails (a view of a file on a share that went
      // away): the byte is taken only through the read that can fail.
      {"a block whose byte cannot be read answers no",
       {{L"tavi.exe", L"--block=1"}},
       L" --fail-read",
       false,
       false,
       1,
       true,
       {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir(L"chain");
    const ChainRun run = RunWalkChain(dir, c.chain, c.probe_options);
    const ProbeReport report = run.Report();
    ASSERT_EQ(1u, report.All(L"handled").size()) << "no report, exit code " << run.exit_code << "\n"
                                                 << run.Transcript();

    // The chain is what it should be: the links above the probe, then us.
    const std::vector<std::wstring> ancestors = report.All(L"ancestor");
    ASSERT_GT(ancestors.size(), c.chain.size());
    EXPECT_EQ(std::to_wstring(run.pid), ancestors[c.chain.size() - 1]);
    EXPECT_EQ(std::to_wstring(::GetCurrentProcessId()), ancestors[c.chain.size()]);

    EXPECT_EQ(c.handled ? L"1" : L"0", report.One(L"handled"));
    EXPECT_EQ(c.installer ? L"1" : L"0", report.One(L"installer"));
    EXPECT_EQ(static_cast<DWORD>((c.handled ? 1 : 0) | (c.installer ? 2 : 0)), run.exit_code);

    std::vector<std::wstring> expected_blocks;
    for (size_t i = 0; i < c.blocks_looked_for; ++i) expected_blocks.push_back(BlockLookup(ancestors[i]));
    EXPECT_EQ(expected_blocks, report.All(L"mapping"));
    EXPECT_EQ(std::vector<std::wstring>(c.block_found ? 1 : 0, WholeBlockView()), report.All(L"view"));
    if (std::string(c.what).find("nothing committed") != std::string::npos) {
      // The block is what it says for real: its view's page is reserved.
      EXPECT_EQ(std::vector<std::wstring>{std::to_wstring(MEM_RESERVE)}, report.All(L"view-state"));
    }

    std::vector<std::wstring> expected_mutexes;
    for (size_t i : c.mutexes_asked) expected_mutexes.push_back(MutexLookup(ancestors[i]));
    EXPECT_EQ(expected_mutexes, report.All(L"mutex"));

    std::wistringstream handles(report.One(L"handles"));
    size_t before = 0;
    size_t after = 1;
    handles >> before >> after;
    EXPECT_EQ(before, after) << "handles before and after the walk";
  }
}

}  // namespace
}  // namespace lumora::test
