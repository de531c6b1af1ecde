// The crash-state walk on real chains of processes: puppets under suite and
// other names, each starting the next, with walk_probe at the bottom in the
// place of WER's host. The probe runs the walk and reports what it did.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_state_block.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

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

struct ProbeReport {
  int exit_code = -1;
  std::map<std::string, std::vector<std::string>> values;

  const std::vector<std::string>& all(const std::string& key) const {
    static const std::vector<std::string> none;
    auto found = values.find(key);
    return found == values.end() ? none : found->second;
  }
  std::string one(const std::string& key) const {
    const auto& list = all(key);
    return list.size() == 1 ? list[0] : "(" + std::to_string(list.size()) + " values)";
  }
};

// Ends every process below `top` (a chain that did not finish in time would
// otherwise wait for its children for ever).
void TerminateDescendants(DWORD top) {
  std::map<DWORD, DWORD> parent_of;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  for (const auto& process : parent_of) {
    DWORD at = process.first;
    for (int depth = 0; depth < 16 && at != 0 && at != top; ++depth) at = parent_of.count(at) ? parent_of[at] : 0;
    if (at != top || process.first == top) continue;
    HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, process.first);
    if (handle == nullptr) continue;
    ::TerminateProcess(handle, 1);
    ::CloseHandle(handle);
  }
}

// Starts links[0], which starts links[1], ..., whose last starts the probe;
// waits for the probe's answer to come back up the chain.
bool RunChain(const ScratchDir& dir, const std::vector<Link>& links, const std::wstring& probe_options,
              ProbeReport& report, DWORD& top_pid) {
  const std::wstring report_path = dir.Join(L"report.txt");
  std::wstring rest = host_play::QuoteArgument(BinPath(L"walk_probe.exe")) + L" " +
                      host_play::QuoteArgument(report_path) + probe_options;
  for (size_t i = links.size(); i-- > 1;) {
    const std::wstring image = PuppetAs(dir, links[i].image_name);
    if (image.empty()) return false;
    rest = host_play::QuoteArgument(image) + L" " + links[i].actions + L" --child " + rest;
  }
  const std::wstring top = PuppetAs(dir, links[0].image_name);
  if (top.empty()) return false;
  ChildProcess child;
  if (!child.Start(top, std::wstring(links[0].actions) + L" --child " + rest, false)) return false;
  top_pid = child.pid();
  report.exit_code = static_cast<int>(child.Wait());
  if (report.exit_code == static_cast<int>(STILL_ACTIVE)) TerminateDescendants(top_pid);

  std::istringstream lines(ReadFileBytes(report_path));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) report.values[line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return true;
}

// The calls as the probe records them: access, inheritance, name.
std::string BlockLookup(const std::string& pid) {
  return std::to_string(FILE_MAP_READ) + " 0 " + host_play::Narrow(kPrefix) + pid;
}
std::string MutexLookup(const std::string& pid) { return std::to_string(SYNCHRONIZE) + " 0 " + pid + "installer"; }
// Read-only, the whole block from offset 0.
std::string WholeBlockView() { return std::to_string(FILE_MAP_READ) + " 0 0 0"; }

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
    ProbeReport report;
    DWORD top_pid = 0;
    ASSERT_TRUE(RunChain(dir, c.chain, c.probe_options, report, top_pid));
    ASSERT_EQ(1u, report.all("handled").size()) << "no report, exit code " << report.exit_code;

    // The chain is what it should be: the links above the probe, then us.
    const auto& ancestors = report.all("ancestor");
    ASSERT_GT(ancestors.size(), c.chain.size());
    EXPECT_EQ(std::to_string(top_pid), ancestors[c.chain.size() - 1]);
    EXPECT_EQ(std::to_string(::GetCurrentProcessId()), ancestors[c.chain.size()]);

    EXPECT_EQ(c.handled ? "1" : "0", report.one("handled"));
    EXPECT_EQ(c.installer ? "1" : "0", report.one("installer"));
    EXPECT_EQ((c.handled ? 1 : 0) | (c.installer ? 2 : 0), report.exit_code);

    std::vector<std::string> expected_blocks;
    for (size_t i = 0; i < c.blocks_looked_for; ++i) expected_blocks.push_back(BlockLookup(ancestors[i]));
    EXPECT_EQ(expected_blocks, report.all("mapping"));
    EXPECT_EQ(std::vector<std::string>(c.block_found ? 1 : 0, WholeBlockView()), report.all("view"));
    if (std::string(c.what).find("nothing committed") != std::string::npos) {
      // The block is what it says for real: its view's page is reserved.
      EXPECT_EQ(std::vector<std::string>{std::to_string(MEM_RESERVE)}, report.all("view-state"));
    }

    std::vector<std::string> expected_mutexes;
    for (size_t i : c.mutexes_asked) expected_mutexes.push_back(MutexLookup(ancestors[i]));
    EXPECT_EQ(expected_mutexes, report.all("mutex"));

    std::istringstream handles(report.one("handles"));
    size_t before = 0;
    size_t after = 1;
    handles >> before >> after;
    EXPECT_EQ(before, after) << "handles before and after the walk";
  }
}

}  // namespace
}  // namespace lumora::test
