// Where the crash reporter is found: beside the module that holds the
// library's code, else under "InstallRoot" of the user's, then the machine's
// hive. "Beside the module" is tested with copies of the reporter probe, a
// program that links the library, placed in folders of the test's making.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/own_module.h"
#include "common/scoped_resource.h"
#include "install/interactive_user.h"
#include "reporter/reporter_internal.h"
#include "reporter/reporter_location.h"
#include "host_play/output_line.h"
#include "support/remote_command_line.h"
#include "support/reporter_probe_run.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

using namespace std::string_literals;

constexpr wchar_t kReporter[] = L"dorederevoziva.exe";

TEST(GetOwnModuleDirectory, IsTheFolderOfTheProgramThatHoldsTheLibrary) {
  // This test program links the library statically: its folder is the answer.
  EXPECT_EQ(BinDir(), GetOwnModuleDirectory());

  // A copy elsewhere answers with its own folder, dots and blanks in the
  // folder's name kept and no backslash at the end.
  ScratchDir scratch(L"own-dir");
  const std::wstring folder = scratch.Make(L"Lumora6.0\\bin.x86");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  const ProbeRun run = RunProbe(folder, hives.Switch() + L" --own-directory");
  ASSERT_TRUE(run.ran);
  EXPECT_EQ(std::vector<std::wstring>{folder}, run.report.All(L"own-directory"));
}

TEST(FindCrashReporterPath, ReporterBesideTheModuleWinsAndNoHiveIsOpened) {
  ScratchDir scratch(L"beside");
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.user(), kSuiteKey, L"InstallRoot", L"C:\\Apps\\Suite"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.machine(), kSuiteKey, L"InstallRoot", L"D:\\Machine"));

  // Without the reporter beside it, the probe does read the registry: the
  // record below would see it.
  ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" --record --reporter-path");
  ASSERT_TRUE(run.ran);
  ASSERT_EQ(std::vector<std::wstring>{L"C:\\Apps\\Suite\\lumora6\\dorederevoziva.exe"},
            run.report.All(L"reporter-path"));
  ASSERT_FALSE(run.report.All(L"open").empty());

  ASSERT_TRUE(WriteTextFile(scratch.Join(kReporter), "MZ"));
  run = RunProbe(scratch.path(), hives.Switch() + L" --record --reporter-path");
  ASSERT_TRUE(run.ran);
  EXPECT_EQ(std::vector<std::wstring>{scratch.Join(kReporter)}, run.report.All(L"reporter-path"));
  EXPECT_TRUE(run.report.All(L"open").empty()) << "a hive was opened";
  EXPECT_TRUE(run.report.All(L"query").empty()) << "a value was read";
  EXPECT_TRUE(run.report.All(L"error").empty());
}

// One hive's "InstallRoot" as a test lays it down: the value's type and its
// data byte for byte (so that sizes, missing terminators and embedded zeros
// are what the case says), or no value, or no key.
struct HiveValue {
  enum Shape { kNoKey, kNoValue, kValue } shape = kNoKey;
  DWORD type = REG_SZ;
  std::wstring data;      // written without a terminator unless it holds one
  DWORD extra_bytes = 0;  // an odd trailing byte, for byte sizes not even
};

HiveValue NoKey() { return {}; }
HiveValue NoValue() { return {HiveValue::kNoValue, REG_SZ, L"", 0}; }
HiveValue Text(const std::wstring& text, DWORD type = REG_SZ) {
  return {HiveValue::kValue, type, text + std::wstring(1, L'\0'), 0};
}
HiveValue Unterminated(const std::wstring& text) { return {HiveValue::kValue, REG_SZ, text, 0}; }
HiveValue DwordOne() { return {HiveValue::kValue, REG_DWORD, std::wstring{wchar_t{1}, wchar_t{0}}, 0}; }

// Lays the value down and checks that the registry holds exactly the bytes
// meant (Wine appends a zero when the character after the data is one, so
// the data is followed by a non-zero character in memory).
::testing::AssertionResult Lay(HKEY root, const HiveValue& value) {
  if (value.shape == HiveValue::kNoKey) return ::testing::AssertionSuccess();
  ScopedRegKey key;
  if (::RegCreateKeyExW(root, kSuiteKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "RegCreateKeyExW failed";
  LONG status = ERROR_SUCCESS;
  DWORD stored_size = 0;
  const DWORD size = static_cast<DWORD>(value.data.size() * sizeof(wchar_t)) + value.extra_bytes;
  if (value.shape == HiveValue::kValue) {
    std::wstring bytes = value.data + L"XX";
    status =
        ::RegSetValueExW(key.get(), L"InstallRoot", 0, value.type, reinterpret_cast<const BYTE*>(bytes.data()), size);
    if (status == ERROR_SUCCESS)
      status = ::RegQueryValueExW(key.get(), L"InstallRoot", nullptr, nullptr, nullptr, &stored_size);
  }
  key.reset();
  if (status != ERROR_SUCCESS) return ::testing::AssertionFailure() << "writing the value failed: " << status;
  if (value.shape == HiveValue::kValue && stored_size != size)
    return ::testing::AssertionFailure() << "stored " << stored_size << " bytes, not " << size;
  return ::testing::AssertionSuccess();
}

struct RegistryCase {
  const char* label;
  HiveValue user;
  HiveValue machine;
  std::wstring expected;                   // the reporter path
  std::vector<std::wstring> opened_hives;  // in order
};

std::wstring Repeated(wchar_t c, size_t count) { return std::wstring(count, c); }

TEST(FindCrashReporterPath, TakesTheInstallRootOfTheFirstHiveThatHasAUsableOne) {
  const std::wstring suite = L"C:\\Apps\\Suite";
  const std::wstring from_suite = L"C:\\Apps\\Suite\\lumora6\\dorederevoziva.exe";
  const std::wstring machine = L"D:\\Machine";
  const std::wstring from_machine = L"D:\\Machine\\lumora6\\dorederevoziva.exe";
  // 1022 characters and the terminator: 2046 bytes, the longest that fits.
  const std::wstring longest = L"C:\\" + Repeated(L'l', 1019);
  // 1023 characters and the terminator: 2048 bytes, too long.
  const std::wstring too_long = L"C:\\" + Repeated(L't', 1020);
  const std::vector<std::wstring> user_only = {L"HKCU"};
  const std::vector<std::wstring> both = {L"HKCU", L"HKLM"};

  const RegistryCase cases[] = {
      {"the user's value wins and the machine's hive is not opened", Text(suite), Text(machine), from_suite, user_only},
      {"the user's value is used whether or not the reporter exists there", Text(L"Q:\\Nowhere"), NoKey(),
       L"Q:\\Nowhere\\lumora6\\dorederevoziva.exe", user_only},
      {"no key in the user's hive", NoKey(), Text(machine), from_machine, both},
      {"key without the value in the user's hive", NoValue(), Text(machine), from_machine, both},
      {"a DWORD in the user's hive is not a string", DwordOne(), Text(machine), from_machine, both},
      {"text stored as binary data is not a string", Text(suite, REG_BINARY), Text(machine), from_machine, both},
      {"a multi-string is not accepted", Text(suite + L"\0"s, REG_MULTI_SZ), Text(machine), from_machine, both},
      {"an empty text counts as missing", Text(L""), Text(machine), from_machine, both},
      {"a value that holds only a zero counts as missing", Text(L"\0C:\\Hidden"s), Text(machine), from_machine, both},
      // The machine's value is read into a buffer of its own: over what the
      // user's left behind its first zero, a shorter unterminated text would
      // read as "D::\Hidden".
      {"the machine's value is read alone, not over the user's", Text(L"\0C:\\Hidden"s), Unterminated(L"D:"),
       L"D:\\lumora6\\dorederevoziva.exe", both},
      {"an expandable string is used unexpanded", Text(L"%ProgramFiles%\\Suite", REG_EXPAND_SZ), NoKey(),
       L"%ProgramFiles%\\Suite\\lumora6\\dorederevoziva.exe", user_only},
      {"a trailing backslash is kept", Text(L"C:\\Apps\\Suite\\"), NoKey(),
       L"C:\\Apps\\Suite\\\\lumora6\\dorederevoziva.exe", user_only},
      {"2046 bytes are used", Text(longest), Text(machine), longest + L"\\lumora6\\dorederevoziva.exe", user_only},
      {"2046 bytes without a terminator are used", Unterminated(too_long), Text(machine),
       too_long + L"\\lumora6\\dorederevoziva.exe", user_only},
      {"2048 bytes are ignored", Text(too_long), Text(machine), from_machine, both},
      {"the text ends at its first zero", Text(L"C:\\Apps\0junk"s), NoKey(), L"C:\\Apps\\lumora6\\dorederevoziva.exe",
       user_only},
      // A quote would close the quoted path on WER's command line early.
      {"a quote in the user's value counts as missing", Text(L"C:\\Apps\" -evil \"C:\\x"), Text(machine), from_machine,
       both},
      {"a quote at the end counts as missing", Text(L"C:\\Apps\""), Text(machine), from_machine, both},
      {"a quote after the first zero does not count", Text(L"C:\\Apps\0\""s), NoKey(),
       L"C:\\Apps\\lumora6\\dorederevoziva.exe", user_only},
      {"a quote in the machine's value counts as missing", NoKey(), Text(L"D:\\Machine\" -x"), L"", both},
      {"the machine's hive alone", NoKey(), Text(suite, REG_EXPAND_SZ), from_suite, both},
      {"the machine's value is tested like the user's", NoKey(), Text(too_long), L"", both},
      {"neither hive has the key", NoKey(), NoKey(), L"", both},
      {"neither hive has a usable value", Text(L""), DwordOne(), L"", both},
  };

  ScratchDir scratch(L"hives");
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeHives hives;
    ASSERT_TRUE(hives.ok());
    ASSERT_TRUE(Lay(hives.user(), c.user));
    ASSERT_TRUE(Lay(hives.machine(), c.machine));

    const ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" --record --reporter-path");
    ASSERT_TRUE(run.ran);
    EXPECT_TRUE(run.report.All(L"error").empty());
    EXPECT_EQ(std::vector<std::wstring>{c.expected}, run.report.All(L"reporter-path"));

    std::vector<std::wstring> opened;
    for (const std::wstring& open : run.report.All(L"open")) {
      opened.push_back(open.substr(0, open.find(L'\t')));
      // The suite's key, read access, no view flag: the process's own view.
      EXPECT_EQ(open.substr(open.find(L'\t') + 1, open.rfind(L'\t') - open.find(L'\t') - 1),
                std::wstring(kSuiteKey) + L"\t0x20019");
    }
    EXPECT_EQ(c.opened_hives, opened);
  }
}

TEST(FindCrashReporterPath, AsksForTheSizeThenOffersExactlyThatManyCharacters) {
  struct SizeCase {
    const char* label;
    HiveValue user;
    std::vector<std::wstring> queries;
  };
  HiveValue odd = Unterminated(L"C:\\Odd");
  odd.extra_bytes = 1;
  const SizeCase cases[] = {
      {"a terminated text", Text(L"C:\\Apps"), {L"InstallRoot\tsize", L"InstallRoot\t16"}},
      {"an odd size is rounded down", odd, {L"InstallRoot\tsize", L"InstallRoot\t12"}},
      {"a text too long is not read", Text(L"C:\\" + Repeated(L't', 1020)), {L"InstallRoot\tsize"}},
      {"a value of another type is not read", Text(L"C:\\Apps", REG_BINARY), {L"InstallRoot\tsize"}},
  };
  ScratchDir scratch(L"sizes");
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeHives hives;
    ASSERT_TRUE(hives.ok());
    ASSERT_TRUE(Lay(hives.user(), c.user));
    const ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" --record --reporter-path");
    ASSERT_TRUE(run.ran);
    // The machine's hive has no key, so every query comes from the user's.
    EXPECT_EQ(c.queries, run.report.All(L"query"));
  }
}

TEST(FindCrashReporterPath, AHostWithMoreRightsThanTheShellTakesTheMachinesInstallRootOnly) {
  // The decision needs the interactive user's shell to compare with.
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  const struct {
    const char* label;
    const wchar_t* host;  // the probe's switch
    bool machine_value;
    std::wstring expected;
    std::vector<std::wstring> opened_hives;
  } cases[] = {
      {"at the shell's level (as Wine's tokens are): the user's value",
       L"",
       true,
       L"C:\\User\\lumora6\\dorederevoziva.exe",
       {L"HKCU"}},
      {"an elevated host: the machine's value",
       L"--host-above-shell",
       true,
       L"D:\\Machine\\lumora6\\dorederevoziva.exe",
       {L"HKLM"}},
      {"an elevated host without a machine value: none", L"--host-above-shell", false, L"", {L"HKLM"}},
      {"another account's hive: the machine's value",
       L"--other-account",
       true,
       L"D:\\Machine\\lumora6\\dorederevoziva.exe",
       {L"HKLM"}},
  };
  ScratchDir scratch(L"trust");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProbeHives hives;
    ASSERT_TRUE(hives.ok());
    ASSERT_EQ(ERROR_SUCCESS, SetString(hives.user(), kSuiteKey, L"InstallRoot", L"C:\\User"));
    if (c.machine_value) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(hives.machine(), kSuiteKey, L"InstallRoot", L"D:\\Machine"));
    }
    const ProbeRun run = RunProbe(scratch.path(), hives.Switch() + L" " + c.host + L" --record --reporter-path");
    ASSERT_TRUE(run.ran);
    EXPECT_TRUE(run.report.All(L"error").empty());
    EXPECT_EQ(std::vector<std::wstring>{c.expected}, run.report.All(L"reporter-path"));
    std::vector<std::wstring> opened;
    for (const std::wstring& open : run.report.All(L"open")) opened.push_back(open.substr(0, open.find(L'\t')));
    EXPECT_EQ(c.opened_hives, opened);
  }
}

// The module handle cannot be had, or its file name cannot be read: the
// own-folder candidate is skipped and the registry decides, even when a
// reporter lies beside this program.

TEST(FindCrashReporterPath, WithoutTheOwnFolderTheRegistryDecides) {
  ScopedOrdinaryHostToken ordinary_token;
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"InstallRoot", L"C:\\Apps\\Suite"));
  const std::wstring from_registry = L"C:\\Apps\\Suite\\lumora6\\dorederevoziva.exe";

  {
    DWORD module_flags = 0;
    bool address_in_this_program = false;
    ScopedImportHook<&::GetModuleHandleExW> hook(ThisModule(), [&](DWORD flags, LPCWSTR address, HMODULE* module) {
      module_flags = flags;
      HMODULE holder = nullptr;
      address_in_this_program = hook.original()(flags, address, &holder) != FALSE && holder == ThisModule();
      *module = nullptr;
      ::SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    });
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(L"", GetOwnModuleDirectory());
    EXPECT_EQ(static_cast<DWORD>(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT),
              module_flags);
    EXPECT_TRUE(address_in_this_program) << "the address named another module";
    EXPECT_EQ(from_registry, FindCrashReporterPath());
  }
  {
    DWORD file_name_size = 0;
    HMODULE file_name_module = nullptr;
    ScopedImportHook<&::GetModuleFileNameW> hook(ThisModule(), [&](HMODULE module, LPWSTR, DWORD size) -> DWORD {
      file_name_module = module;
      file_name_size = size;
      ::SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    });
    ASSERT_TRUE(hook.installed());
    EXPECT_EQ(L"", GetOwnModuleDirectory());
    // The handle of the module that holds the library, not of some other one.
    EXPECT_EQ(ThisModule(), file_name_module);
    EXPECT_EQ(static_cast<DWORD>(MAX_PATH), file_name_size);
    EXPECT_EQ(from_registry, FindCrashReporterPath());
  }
}

// ---------------------------------------------------------------------------
// FindCrashReporterFor: the reporter for a module folder named by the caller
// (a diagnostic asks about the DLL it checks), and why

constexpr wchar_t kFromSuite[] = L"C:\\Apps\\Suite\\lumora6\\dorederevoziva.exe";
constexpr wchar_t kFromMachine[] = L"D:\\Machine\\lumora6\\dorederevoziva.exe";

struct ReporterCase {
  const char* label;
  bool beside_reporter;  // the folder asked about holds a reporter
  bool host_above_shell;
  HiveValue user;
  HiveValue machine;
  ReporterSource source;
  std::wstring path;  // empty: the folder's own reporter (kBesideModule) or none
  bool per_user_counts;
  InstallRootReading user_reading;
  DWORD user_type;
  InstallRootReading machine_reading;
};

void PrintTo(const ReporterCase& c, std::ostream* os) { *os << c.label; }

// The context that decides whether the user's root counts is worked out once
// and kept for the process, so each row runs in a process of its own.
class FindCrashReporterForRow : public testing::TestWithParam<ReporterCase> {};

TEST_P(FindCrashReporterForRow, LooksBesideTheFolderItIsGivenThenTellsWhatEachHiveGave) {
  const ReporterCase& c = GetParam();
  ScopedOrdinaryHostToken ordinary_token;
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ScratchDir folder(c.beside_reporter ? L"with-reporter" : L"without-reporter");
  if (c.beside_reporter) {
    ASSERT_TRUE(WriteTextFile(folder.Join(kReporter), "MZ"));
  }
  ASSERT_TRUE(Lay(sandbox.user(), c.user));
  ASSERT_TRUE(Lay(sandbox.machine(), c.machine));
  ReporterLocation found;
  {
    std::unique_ptr<ScopedHostAboveShell> above;
    if (c.host_above_shell) {
      above = std::make_unique<ScopedHostAboveShell>();
      ASSERT_TRUE(above->installed());
    }
    found = FindCrashReporterFor(folder.path());
  }
  EXPECT_EQ(c.source, found.source) << host_play::Narrow(ReporterSourceName(found.source));
  const std::wstring beside = folder.Join(kReporter);
  EXPECT_EQ(beside, found.beside);
  EXPECT_EQ(c.source == ReporterSource::kBesideModule ? beside : c.path, found.path);
  EXPECT_EQ(c.per_user_counts, found.per_user_counts);
  EXPECT_EQ(c.user_reading, found.user_root.reading)
      << host_play::Narrow(InstallRootReadingText(found.user_root.reading));
  EXPECT_EQ(c.user_type, found.user_root.type);
  EXPECT_EQ(c.machine_reading, found.machine_root.reading)
      << host_play::Narrow(InstallRootReadingText(found.machine_root.reading));
  CloseInteractiveUserRegistryRoot();
}

using R = InstallRootReading;

std::string ReporterRowName(const testing::TestParamInfo<ReporterCase>& info) {
  static const char* const names[] = {"BesideTheFolder", "UserRootAtTheShellsLevel", "ElevatedHostPassesOverUserRoot",
                                      "NumberAndQuote",  "EmptyAndTooLong",          "NoValueAndNoKey"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Hives, FindCrashReporterForRow,
    testing::Values(ReporterCase{"the reporter beside the folder", true, false, Text(L"C:\\Apps\\Suite"),
                                 Text(L"D:\\Machine"), ReporterSource::kBesideModule, L"", false, R::kNotRead, REG_NONE,
                                 R::kNotRead},
                    ReporterCase{"the user's root at the shell's level", false, false, Text(L"C:\\Apps\\Suite"),
                                 Text(L"D:\\Machine"), ReporterSource::kInstallRootUser, kFromSuite, true, R::kRead,
                                 REG_SZ, R::kNotRead},
                    ReporterCase{"an elevated host passes over the user's root", false, true, Text(L"C:\\Apps\\Suite"),
                                 Text(L"D:\\Machine"), ReporterSource::kInstallRootMachine, kFromMachine, false,
                                 R::kNotRead, REG_NONE, R::kRead},
                    ReporterCase{"a number, and a quote", false, false, DwordOne(), Text(L"D:\\Machine\" -x"),
                                 ReporterSource::kNone, L"", true, R::kNotAString, REG_DWORD, R::kHoldsAQuote},
                    ReporterCase{"an empty text, and one too long", false, false, Text(L""),
                                 Text(L"C:\\" + Repeated(L't', 1020)), ReporterSource::kNone, L"", true, R::kEmpty,
                                 REG_SZ, R::kTooLong},
                    ReporterCase{"no value, and no key", false, false, NoValue(), NoKey(), ReporterSource::kNone, L"",
                                 true, R::kMissing, REG_NONE, R::kNoKey}),
    ReporterRowName);

TEST(FindCrashReporterFor, AnswersForTheFolderItIsAskedAboutNotTheCallersOwn) {
  ScopedOrdinaryHostToken ordinary_token;
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ScratchDir with_reporter(L"with-reporter");
  ASSERT_TRUE(WriteTextFile(with_reporter.Join(kReporter), "MZ"));
  // This test program's own folder has no reporter: asked about another
  // folder, the answer is that folder's, not the caller's own.
  EXPECT_NE(FindCrashReporterPath(), FindCrashReporterFor(with_reporter.path()).path);
  EXPECT_EQ(L"", FindCrashReporterFor(L"").beside) << "an empty folder is not looked in";
}

}  // namespace
}  // namespace lumora::test
