// Which dbghelp.dll writes the dump: the choice as ChooseDbgHelp explains it,
// and the writer loading exactly the copy it names.
//
// The suite's dbghelp.dll is the test stand-in (tests/dlls/dbghelp.cpp),
// found through an installation whose root the machine's registry names.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/wer.h"
#include "dump/dbghelp_choice.h"
#include "dump/dump_file_name.h"
#include "host_play/output_line.h"
#include "host_play/dump_files.h"
#include "host_play/debugged_crash.h"
#include "support/stand_in_dbghelp.h"
#include "dump/minidump_writer.h"
#include "install/installation_root.h"
#include "install/interactive_user.h"
#include "support/child_process.h"
#include "support/dumps.h"
#include "support/handle_count.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

// ---------------------------------------------------------------------------
// Real dumps

TEST(WriteCrashMinidump, WithoutAnInstallationTheSystemDbghelpWritesAValidDumpOfTheCrash) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();
  // A precondition for the check after the write: if this process already held a dbghelp.dll,
  // finding one loaded there would say nothing about whether the writer had freed its own.
  ASSERT_FALSE(IsLoaded(L"dbghelp.dll"));

  // Counted once the crash is running, so handles opened to start it are in both counts and only
  // one left behind by the write itself can make them differ.
  const size_t handles_before = CountHandlesAfterProcessWideKeys();
  EXPECT_TRUE(WriteCrashMinidump(info));
  EXPECT_EQ(handles_before, CountOwnHandles()) << "file closed";
  EXPECT_FALSE(IsLoaded(L"dbghelp.dll")) << "freed again";

  // Asking only now still gives the name the writer used: the first request in a loaded instance
  // reads the clock and fixes the name, and later requests return the same one.
  const std::wstring name = GetDumpFileName();
  EXPECT_THAT(host_play::DumpFilesInTemp(), ::testing::ElementsAre(::testing::Key(name)));
  ExpectDumpOfCrash(host_play::TempDirectory() + name, crash);
}

TEST(WriteCrashMinidump, PrefersTheSuitesDbghelpAndHandsItTheCrash) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kCommonKey, L"refproportion", L"0"));
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.Forward();
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  EXPECT_TRUE(WriteCrashMinidump(info));
  // Asked by full path, since the system's library has the same base name and this check is about
  // the installation's copy.
  EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";

  const std::vector<LogEntry> calls = stand_in.Calls();
  // Must stop the test on failure: the lines below index calls[0], which does not exist when
  // nothing was logged.
  ASSERT_EQ(1u, calls.size()) << "the installation's dbghelp.dll wrote the dump";
  EXPECT_EQ(0x1920u, Number(calls[0], "type"));
  EXPECT_EQ(0u, Number(calls[0], "position"));
  EXPECT_EQ(1u, Number(calls[0], "forwarded"));
  EXPECT_EQ(1u, Number(calls[0], "result"));
  ExpectCrashArguments(calls[0], crash, info);
  ExpectDumpOfCrash(host_play::TempDirectory() + GetDumpFileName(), crash);
}

// ---------------------------------------------------------------------------
// Which installation may choose the dbghelp.dll that runs in the host

enum class Host { kAtTheShellsLevel, kAboveTheShell, kOtherAccount };
// The file whose load a row expects. The test turns it into a path: the copy below the per-user
// root, the system's own, or the copy below the per-machine root.
enum class Copy { kPlantedPerUser, kSystem, kInstalledPerMachine };

// One row: what the host is in relation to the shell, which registry values exist, and which copy
// must be loaded as a result. The user's value is written in each row; machine_root adds a second,
// competing root.
struct TrustedRootCase {
  const char* label;
  Host host;
  const wchar_t* user_value;  // "InstallRoot" or "LocationRoot" of the user's hive, naming the per-user root
  bool machine_root;          // the machine's "InstallRoot" names the per-machine root
  Copy loaded;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes, so it has to stay in the struct's namespace.
void PrintTo(const TrustedRootCase& c, std::ostream* os) { *os << c.label; }

// The context looks at the session once and keeps what it found for the
// process, so each row runs in a process of its own.
class PerUserInstallRoots : public testing::TestWithParam<TrustedRootCase> {};

TEST_P(PerUserInstallRoots, ChooseTheDbghelpOnlyWhereTheHostHasNoMoreRightsThanTheShell) {
  const TrustedRootCase& c = GetParam();
  ScopedOrdinaryHostToken ordinary_token;
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  // A subkey of the sandbox that plays the interactive user's hive. Values written below it are
  // not at the paths where a plain read of HKEY_CURRENT_USER would look, so they can only be found
  // by opening the interactive user's hive.
  HKEY interactive = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(sandbox.user(), L"interactive user", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &interactive, nullptr));
  ScratchDir per_user(L"per-user-root");
  ScratchDir per_machine(L"per-machine-root");
  const std::wstring planted = per_user.Make(L"lumora6") + L"\\dbghelp.dll";
  const std::wstring installed = per_machine.Make(L"lumora6") + L"\\dbghelp.dll";
  ASSERT_TRUE(CopyFileTo(BinPath(L"dbghelp.dll"), planted));
  ASSERT_TRUE(CopyFileTo(BinPath(L"dbghelp.dll"), installed));
  const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvanta Lumora";
  TestDbgHelp stand_in;
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  const std::wstring loaded = c.loaded == Copy::kPlantedPerUser ? planted
                              : c.loaded == Copy::kSystem       ? SystemDbgHelpPath()
                                                                : installed;
  // The two value names live under different keys: LocationRoot in the uninstall entry,
  // InstallRoot in the common key. The conversion to std::wstring matters, as == on two wchar_t
  // pointers would compare addresses and not text.
  const bool location = std::wstring(c.user_value) == L"LocationRoot";
  // Both keys go from both hives first, so that the values this row writes are the only ones that
  // can name a root.
  for (HKEY root : {interactive, sandbox.machine()}) {
    DeleteTree(root, kCommonKey);
    DeleteTree(root, kUninstallKey);
  }
  ASSERT_EQ(ERROR_SUCCESS,
            SetString(interactive, location ? kUninstallKey : kCommonKey, c.user_value, per_user.path()));
  if (c.machine_root) {
    ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.machine(), kCommonKey, L"InstallRoot", per_machine.path()));
  }
  const size_t calls_before = stand_in.Calls().size();
  BOOL result = FALSE;
  std::vector<std::wstring> loads;
  {
    // All substitutes of this block have to be in place before the write. The context keeps its
    // first look at the session for the whole process, so a look taken earlier would hide what is
    // installed here.
    ScopedInteractiveHive hive(interactive);
    ASSERT_TRUE(hive.installed());
    // Pointers, because only some rows need these substitutes and they must still live when the
    // dump is written. A local inside the if would be gone by then. On leaving the block the
    // recorder is undone first, then these, then the hive.
    std::unique_ptr<ScopedHostAboveShell> above;
    std::unique_ptr<ScopedOtherAccount> other;
    if (c.host == Host::kAboveTheShell) {
      above = std::make_unique<ScopedHostAboveShell>();
      ASSERT_TRUE(above->installed());
    }
    if (c.host == Host::kOtherAccount) {
      other = std::make_unique<ScopedOtherAccount>();
      ASSERT_TRUE(other->installed());
    }
    // Installed last, so that it sees the loads made by the write and none from the setup. Its
    // list is copied out before the block ends.
    LoadRecorder recorder;
    ASSERT_TRUE(recorder.installed());
    result = WriteCrashMinidump(info);
    loads = recorder.DbgHelpLoads();
    // Holds for each row, including those where the user's value must not choose the library.
    EXPECT_EQ(1, hive.opens()) << "the user's hive was opened once, as before";
    // Guards against a row passing for the wrong reason: with no query, the substituted level
    // could not have played a part in the choice.
    if (above) {
      EXPECT_GT(above->host_queries(), 0) << "the host's level was asked for";
    }
  }
  EXPECT_TRUE(result);
  // One load, not merely a right last one. If the planted copy were loaded and then given up for
  // the system's, its DllMain would already have run in the host, and this count would be two.
  ASSERT_EQ(1u, loads.size());
  // Compared as files and not as strings, so that two spellings of one path count as equal.
  EXPECT_TRUE(IsSameFile(loaded, loads[0])) << host_play::Narrow(loads[0]);
  const bool stand_in_wrote = loaded != SystemDbgHelpPath();
  EXPECT_EQ(calls_before + (stand_in_wrote ? 1 : 0), stand_in.Calls().size());
  EXPECT_FALSE(IsLoaded(planted));
  // Done while the key behind the user's hive is still open and the sandbox still exists; both go
  // away right after.
  CloseInteractiveUserRegistryRoot();
  ::RegCloseKey(interactive);
}

std::string TrustedRootName(const testing::TestParamInfo<TrustedRootCase>& info) {
  // Matched to the rows by position alone: the order must follow the list below, and a new row
  // needs a new name here, or the index runs past the end. GoogleTest also requires the names to
  // be unique.
  static const char* const names[] = {"AtTheShellsLevel",        "ElevatedHost", "ElevatedHostLocationRoot",
                                      "ElevatedHostMachineRoot", "OtherAccount", "OtherAccountMachineRoot"};
  return names[info.index];
}

// The first row is the control: it follows the same InstallRoot value that the elevated and
// other-account rows must pass over, which shows that the value can be found at all. The second
// and fourth rows differ only in machine_root, and that alone moves the expected copy from the
// system's to the per-machine one.
INSTANTIATE_TEST_SUITE_P(
    Hosts, PerUserInstallRoots,
    testing::Values(TrustedRootCase{"the host at the shell's level (as Wine's tokens are)", Host::kAtTheShellsLevel,
                                    L"InstallRoot", false, Copy::kPlantedPerUser},
                    TrustedRootCase{"an elevated host: the system's copy", Host::kAboveTheShell, L"InstallRoot", false,
                                    Copy::kSystem},
                    TrustedRootCase{"an elevated host: the user's uninstall entry does not count either",
                                    Host::kAboveTheShell, L"LocationRoot", false, Copy::kSystem},
                    TrustedRootCase{"an elevated host: the machine's install root still counts", Host::kAboveTheShell,
                                    L"InstallRoot", true, Copy::kInstalledPerMachine},
                    TrustedRootCase{"another account's hive: the system's copy", Host::kOtherAccount, L"InstallRoot",
                                    false, Copy::kSystem},
                    TrustedRootCase{"another account's hive: the machine's install root still counts",
                                    Host::kOtherAccount, L"InstallRoot", true, Copy::kInstalledPerMachine}),
    TrustedRootName);

// ---------------------------------------------------------------------------
// Failures

struct LoadCase {
  const char* label;
  bool fail_loads;
  bool plain_module_as_dbghelp;
  // Full paths in the order they are tried. Comparing whole vectors checks count and order as
  // well.
  std::vector<std::wstring> expected_loads;
};

TEST(WriteCrashMinidump, WithoutAUsableDbghelpGivesFalseCreatesNoFileAndAsksForNoName) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready(false));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  const LoadCase cases[] = {
      // No system can be made to lack its dbghelp.dll: both loads are failed.
      {"no dbghelp.dll in either place", true, false, {installation.dbghelp(), SystemDbgHelpPath()}},
      // (An installation's copy without the export gives way to the
      // system's: WriteCrashMinidump.AnInstallationsCopyThatCannotWriteGivesWayToTheSystemsCopy.)
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::DeleteFileW(installation.dbghelp().c_str());
    if (c.plain_module_as_dbghelp) {
      ASSERT_TRUE(installation.Place(BinPath(L"plain_probe.dll")));
    }
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    // This and the clock count start at values the checks below reject, so a result that was never
    // assigned cannot pass.
    BOOL result = TRUE;
    std::vector<std::wstring> dbghelp_loads;
    int clock_readings = -1;
    {
      // With fail_loads set the recorder refuses the loads but still lists them, which is why two
      // paths are expected though neither library was loaded.
      LoadRecorder load(c.fail_loads);
      ClockReadings clock;
      ASSERT_TRUE(load.installed() && clock.installed());
      result = WriteCrashMinidump(info);
      dbghelp_loads = load.DbgHelpLoads();
      clock_readings = clock.count();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(c.expected_loads, dbghelp_loads);
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
    // Zero is telling only while nothing earlier in this process has asked for the name: after the
    // first request, GetDumpFileName no longer reads the clock at all.
    EXPECT_EQ(0, clock_readings) << "no dump name was asked for";
  }
  EXPECT_TRUE(stand_in.Calls().empty());
}

// ---------------------------------------------------------------------------
// A suite copy that cannot write

// What the installation's lumora6 folder holds in place of a usable
// dbghelp.dll.
enum class SuiteCopy { kNone, kStandIn, kWithoutTheExport, kTextFile };

// Replaces whatever the previous case left. The result of the deletion is not looked at, since
// there may be no file yet. The library must not be loaded at this point, because Windows does not
// delete a mapped one.
bool PlaceSuiteCopy(const Installation& installation, SuiteCopy copy) {
  ::DeleteFileW(installation.dbghelp().c_str());
  switch (copy) {
    case SuiteCopy::kNone:
      return true;
    case SuiteCopy::kStandIn:
      return installation.Place(BinPath(L"dbghelp.dll"));
    case SuiteCopy::kWithoutTheExport:
      return installation.Place(BinPath(L"plain_probe.dll"));
    case SuiteCopy::kTextFile:
      // A file that exists but is no image fails to load with ERROR_BAD_EXE_FORMAT, whereas a
      // missing one gives ERROR_MOD_NOT_FOUND. The table of the choice below relies on that
      // difference.
      return WriteTextFile(installation.dbghelp(), "not a library\r\n");
  }
  return false;
}

// A broken suite file must not cost the crash its dump: whatever makes the
// installation's copy unusable, the system's copy writes a real dump of the
// crash, loaded after the installation's was tried and freed.
TEST(WriteCrashMinidump, AnInstallationsCopyThatCannotWriteGivesWayToTheSystemsCopy) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready(false));
  const Installation& installation = setup.installation;

  const struct {
    const char* label;
    SuiteCopy copy;
  } cases[] = {
      {"no dbghelp.dll in the installation", SuiteCopy::kNone},
      {"the installation's dbghelp.dll loads but lacks MiniDumpWriteDump", SuiteCopy::kWithoutTheExport},
      {"the installation's dbghelp.dll is a text file", SuiteCopy::kTextFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(PlaceSuiteCopy(installation, c.copy));
    // The name is fixed for this process, so a dump left by the previous case would sit at the
    // very path checked below and could pass for this one's.
    host_play::RemoveDumpFilesInTemp();
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = FALSE;
    std::vector<std::wstring> loads;
    {
      LoadRecorder recorder;
      ASSERT_TRUE(recorder.installed());
      result = WriteCrashMinidump(setup.info);
      loads = recorder.DbgHelpLoads();
    }
    EXPECT_TRUE(result);
    // Two also where the installation has no file: its path is still handed to the loader, and the
    // failure there sends the writer on to the system's copy.
    ASSERT_EQ(2u, loads.size());
    EXPECT_EQ(installation.dbghelp(), loads[0]);
    EXPECT_TRUE(IsSameFile(SystemDbgHelpPath(), loads[1])) << host_play::Narrow(loads[1]);
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(handles_before, CountOwnHandles());
    ExpectDumpOfCrash(host_play::TempDirectory() + GetDumpFileName(), setup.crash);
  }
  EXPECT_TRUE(setup.stand_in.Calls().empty());
}

// ---------------------------------------------------------------------------
// The choice, explained, and the writer following it

TEST(ChooseDbgHelp, NamesTheCopyTheWriterLoadsAndWhatWasWrongWithTheOneItPassedOver) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready(false));
  const Installation& installation = setup.installation;

  const struct {
    const char* label;
    bool installation_root;  // the machine's InstallRoot names the installation
    SuiteCopy copy;
    bool fail_loads;  // every load fails, as for a system without the file
    DbgHelpCopy expected;
    DbgHelpCandidate installation_state;
    // The loader's error, so it is set only for kDoesNotLoad. A library without the export did
    // load, and its row expects ERROR_SUCCESS.
    DWORD installation_error;
    // kNotTried when the installation's copy is usable: the search ends there and the system's is
    // not touched.
    DbgHelpCandidate system_state;
  } cases[] = {
      {"no installation", false, SuiteCopy::kStandIn, false, DbgHelpCopy::kSystem, DbgHelpCandidate::kNoDirectory,
       ERROR_SUCCESS, DbgHelpCandidate::kUsable},
      {"the installation's usable copy", true, SuiteCopy::kStandIn, false, DbgHelpCopy::kInstallation,
       DbgHelpCandidate::kUsable, ERROR_SUCCESS, DbgHelpCandidate::kNotTried},
      {"no file in the installation", true, SuiteCopy::kNone, false, DbgHelpCopy::kSystem,
       DbgHelpCandidate::kDoesNotLoad, ERROR_MOD_NOT_FOUND, DbgHelpCandidate::kUsable},
      {"a text file in the installation", true, SuiteCopy::kTextFile, false, DbgHelpCopy::kSystem,
       DbgHelpCandidate::kDoesNotLoad, ERROR_BAD_EXE_FORMAT, DbgHelpCandidate::kUsable},
      {"a library without the export", true, SuiteCopy::kWithoutTheExport, false, DbgHelpCopy::kSystem,
       DbgHelpCandidate::kLacksExport, ERROR_SUCCESS, DbgHelpCandidate::kUsable},
      {"neither copy loads", true, SuiteCopy::kStandIn, true, DbgHelpCopy::kNone, DbgHelpCandidate::kDoesNotLoad,
       ERROR_MOD_NOT_FOUND, DbgHelpCandidate::kDoesNotLoad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written again for each case that needs it, because the case without an installation deletes
    // the key.
    if (c.installation_root) {
      ASSERT_EQ(ERROR_SUCCESS,
                SetString(setup.sandbox.machine(), kCommonKey, L"InstallRoot", installation.root.path()));
    } else {
      DeleteTree(setup.sandbox.machine(), kCommonKey);
    }
    ASSERT_TRUE(PlaceSuiteCopy(installation, c.copy));
    host_play::RemoveDumpFilesInTemp();

    DbgHelpChoice choice;
    std::vector<std::wstring> written_with;
    {
      LoadRecorder recorder(c.fail_loads);
      ASSERT_TRUE(recorder.installed());
      choice = ChooseDbgHelp();
      EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "the choice keeps nothing loaded";
      // ChooseDbgHelp makes loads of its own to test the copies. They are dropped here, so that
      // written_with holds the writer's alone.
      recorder.Forget();
      // The result is not checked, as it depends on the case: with neither copy loading there is
      // no dump. What counts here is which loads the writer made.
      WriteCrashMinidump(setup.info);
      written_with = recorder.DbgHelpLoads();
    }
    EXPECT_EQ(c.expected, choice.copy);
    EXPECT_EQ(c.installation_state, choice.installation_copy.state);
    EXPECT_EQ(c.installation_error, choice.installation_copy.error);
    EXPECT_EQ(c.system_state, choice.system_copy.state);
    if (c.installation_root) {
      EXPECT_EQ(InstallationSource::kInstallRootMachine, choice.installation.source);
      EXPECT_EQ(installation.dbghelp(), choice.installation_copy.path);
    } else {
      EXPECT_EQ(InstallationSource::kNone, choice.installation.source);
      EXPECT_EQ(L"", choice.installation_copy.path);
    }
    switch (c.expected) {
      case DbgHelpCopy::kInstallation:
        EXPECT_EQ(installation.dbghelp(), choice.path);
        break;
      case DbgHelpCopy::kSystem:
        EXPECT_TRUE(IsSameFile(SystemDbgHelpPath(), choice.path)) << host_play::Narrow(choice.path);
        break;
      case DbgHelpCopy::kNone:
        EXPECT_EQ(L"", choice.path);
        break;
    }
    // The writer tried the same copies in the same order and wrote with the
    // last one: the one the choice names.
    ASSERT_FALSE(written_with.empty());
    // With no usable copy choice.path is empty, while the writer's last load is still the system
    // path it tried in vain, so the two cannot be compared.
    if (c.expected != DbgHelpCopy::kNone) {
      EXPECT_EQ(choice.path, written_with.back());
    }
    // Rebuilds the writer's expected loads from the explanation. A candidate never tried has an
    // empty path and is left out: a usable installation copy gives one entry, no installation
    // gives the system's alone, and a text file in the installation gives both, the installation's
    // first.
    std::vector<std::wstring> tried;
    for (const DbgHelpCandidateFinding* finding : {&choice.installation_copy, &choice.system_copy}) {
      if (!finding->path.empty()) tried.push_back(finding->path);
    }
    EXPECT_EQ(tried, written_with);

    // The explanation names the copy used and the one passed over.
    const std::wstring why = DescribeDbgHelpChoice(choice);
    EXPECT_NE(std::wstring::npos, why.find(DbgHelpCopyName(c.expected))) << host_play::Narrow(why);
    if (!choice.path.empty()) {
      EXPECT_NE(std::wstring::npos, why.find(choice.path)) << host_play::Narrow(why);
    }
    // A reason is only owed when the installation's copy was passed over, which includes there
    // being no installation directory at all.
    if (c.expected != DbgHelpCopy::kInstallation) {
      EXPECT_NE(std::wstring::npos, why.find(DbgHelpCandidateText(c.installation_state))) << host_play::Narrow(why);
    }
  }
}

// A failed load's error goes into the explanation through the caller's
// wording where one is given, so that nobody has to find it in the text.
TEST(DescribeDbgHelpChoice, WritesEachFailedLoadsErrorWithTheWordingItIsGiven) {
  DbgHelpChoice choice;
  choice.copy = DbgHelpCopy::kNone;
  choice.installation_copy = {L"C:\\Lumora\\lumora6\\dbghelp.dll", DbgHelpCandidate::kDoesNotLoad,
                              ERROR_BAD_EXE_FORMAT};
  choice.system_copy = {L"C:\\windows\\system32\\dbghelp.dll", DbgHelpCandidate::kDoesNotLoad, ERROR_MOD_NOT_FOUND};
  const std::wstring plain = DescribeDbgHelpChoice(choice);
  EXPECT_NE(plain.find(L"lumora6\\dbghelp.dll does not load (error 193)"), std::wstring::npos)
      << host_play::Narrow(plain);
  EXPECT_NE(plain.find(L"system32\\dbghelp.dll does not load (error 126)"), std::wstring::npos)
      << host_play::Narrow(plain);
  const std::wstring worded =
      DescribeDbgHelpChoice(choice, [](DWORD error) { return L"number " + std::to_wstring(error) + L" here"; });
  EXPECT_NE(worded.find(L"lumora6\\dbghelp.dll does not load (number 193 here)"), std::wstring::npos)
      << host_play::Narrow(worded);
  EXPECT_NE(worded.find(L"system32\\dbghelp.dll does not load (number 126 here)"), std::wstring::npos)
      << host_play::Narrow(worded);
}

TEST(ChooseDbgHelpFor, FindsTheInstallationForTheExecutableItIsAskedAbout) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ScratchDir program(L"program-folder");
  // Plain text is enough: the folder is recognised although this vexa.dll could never be loaded.
  ASSERT_TRUE(WriteTextFile(program.Join(L"vexa.dll"), "the suite's core library"));
  ASSERT_TRUE(CopyFileTo(BinPath(L"dbghelp.dll"), program.Join(L"dbghelp.dll")));

  // No tavi.exe is created in the folder. The path alone is asked about, so the choice can be
  // explained for a program other than the one running.
  const DbgHelpChoice beside = ChooseDbgHelpFor(program.Join(L"tavi.exe"));
  EXPECT_EQ(DbgHelpCopy::kInstallation, beside.copy);
  EXPECT_EQ(InstallationSource::kBesideExecutable, beside.installation.source);
  EXPECT_EQ(program.Join(L"dbghelp.dll"), beside.path);

  // WER's host lies elsewhere: with nothing in the registry, the system's.
  const DbgHelpChoice host = ChooseDbgHelpFor(L"C:\\windows\\system32\\WerFault.exe");
  EXPECT_EQ(DbgHelpCopy::kSystem, host.copy);
  EXPECT_EQ(DbgHelpCandidate::kNoDirectory, host.installation_copy.state);
  // The first question chose this copy, so it also shows that explaining a choice leaves no
  // library behind in the process.
  EXPECT_FALSE(IsLoaded(program.Join(L"dbghelp.dll")));
}

}  // namespace
}  // namespace lumora::test
