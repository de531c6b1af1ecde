// Finding the suite's installation: the running executable's folder, the
// install roots in the registry (interactive user, then machine), and the
// launcher's version folder. The registry is a throwaway one; what depends
// on the running executable is seen from a probe program copied under the
// names and into the folders each case needs.
#include <windows.h>

#include <shlwapi.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "install/install_internal.h"
#include "install/installation_root.h"
#include "install/interactive_user.h"
#include "support/chain_run.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/loaded_image.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"
#include "support/trust_rig.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"
#include "host_play/pe_image.h"

namespace lumora::test {
namespace {

constexpr DWORD kBufferCharacters = 260;
constexpr DWORD kFirstView = KEY_READ | KEY_WOW64_32KEY;   // 0x20219
constexpr DWORD kSecondView = KEY_READ | KEY_WOW64_64KEY;  // 0x20119

// ---------------------------------------------------------------------------
// Registry values as stored, byte for byte.

struct Value {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;  // followed in memory by a non-NUL guard (see Store)
};

Value Missing() { return Value(); }

Value Bytes(DWORD type, const void* data, size_t size) {
  Value value;
  value.present = true;
  value.type = type;
  value.bytes.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  return value;
}

// Text with its terminator, as the suite's installer writes it.
Value Text(const std::wstring& text, DWORD type = REG_SZ) {
  return Bytes(type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Text without a terminator (a careless writer's value).
Value Unterminated(const std::wstring& text) { return Bytes(REG_SZ, text.data(), text.size() * sizeof(wchar_t)); }

Value Number(DWORD number) { return Bytes(REG_DWORD, &number, sizeof(number)); }

Value List(const std::wstring& first) {
  const std::wstring list = first + L'\0' + L"second" + L'\0';
  return Bytes(REG_MULTI_SZ, list.c_str(), (list.size() + 1) * sizeof(wchar_t));
}

LONG Store(HKEY root, const std::wstring& sub_key, const std::wstring& name, const Value& value) {
  if (!value.present) return ERROR_SUCCESS;
  // Wine stores one more NUL character when the data is followed by one in
  // memory; a guard after the bytes keeps the stored size exact.
  std::vector<BYTE> data = value.bytes;
  data.push_back('g');
  data.push_back('g');
  return SetRaw(root, sub_key, name, value.type, data.data(), static_cast<DWORD>(value.bytes.size()));
}

// A key for the suite's settings that exists but holds nothing.
LONG CreateEmpty(HKEY root, const std::wstring& sub_key) {
  ScopedRegKey key;
  return ::RegCreateKeyExW(root, sub_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
}

// ---------------------------------------------------------------------------
// Recording interceptions (each passes through to the real function).

struct KeyOpen {
  HKEY root;
  std::wstring sub_key;
  DWORD options;
  REGSAM access;
};

// What the recorders saw, read after they have gone; the two views can be
// made to fail.
struct Records {
  std::vector<KeyOpen> key_opens;
  std::set<HKEY> open_keys;          // opened by the code and not yet closed
  std::vector<DWORD> offered_sizes;  // RegQueryValueExW's data size on entry
  std::vector<std::wstring> tested_paths;
  bool fail_first_view = false;
  bool fail_second_view = false;
};

// Every recording interception of the registry and the existence test.
class RegistryRecorder {
 public:
  // Starts `records` afresh.
  explicit RegistryRecorder(Records& records)
      : records_((records = Records{}, records)),
        open_(ThisModule(),
              [this](HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY key) -> LSTATUS {
                records_.key_opens.push_back({root, sub_key ? sub_key : L"<null>", options, access});
                if ((records_.fail_first_view && (access & KEY_WOW64_32KEY)) ||
                    (records_.fail_second_view && (access & KEY_WOW64_64KEY))) {
                  return ERROR_FILE_NOT_FOUND;
                }
                const LSTATUS status = open_.original()(root, sub_key, options, access, key);
                if (status == ERROR_SUCCESS) records_.open_keys.insert(*key);
                return status;
              }),
        query_(ThisModule(),
               [this](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
                 records_.offered_sizes.push_back(size ? *size : 0xFFFFFFFF);
                 return query_.original()(key, name, reserved, type, data, size);
               }),
        close_(ThisModule(),
               [this](HKEY key) {
                 records_.open_keys.erase(key);
                 return close_.original()(key);
               }),
        exists_(ThisModule(), [this](LPCWSTR path) {
          records_.tested_paths.push_back(path ? path : L"<null>");
          return exists_.original()(path);
        }) {}
  RegistryRecorder(const RegistryRecorder&) = delete;
  RegistryRecorder& operator=(const RegistryRecorder&) = delete;
  bool installed() const {
    return open_.installed() && query_.installed() && close_.installed() && exists_.installed();
  }

 private:
  Records& records_;
  ScopedImportHook<&::RegOpenKeyExW> open_;
  ScopedImportHook<&::RegQueryValueExW> query_;
  ScopedImportHook<&::RegCloseKey> close_;
  ScopedImportHook<&::PathFileExistsW> exists_;
};

// The interactive user's hive for this process. The real RegOpenCurrentUser
// opens the prefix's real hive, which the redirection does not reach and
// which the whole session shares; this stand-in opens `key` instead, or
// fails with `status`.
class UserHiveStandIn {
 public:
  explicit UserHiveStandIn(HKEY key, LONG status = ERROR_SUCCESS)
      : key_(key), status_(status), hook_(ThisModule(), [this](REGSAM access, PHKEY opened) -> LSTATUS {
          ++opens_;
          if (status_ != ERROR_SUCCESS) return status_;
          return reinterpret_cast<decltype(&::RegOpenKeyExW)>(ExportOf("advapi32.dll", "RegOpenKeyExW"))(
              key_, nullptr, 0, access, opened);
        }) {}
  UserHiveStandIn(const UserHiveStandIn&) = delete;
  UserHiveStandIn& operator=(const UserHiveStandIn&) = delete;
  bool installed() const { return hook_.installed(); }
  int opens() const { return opens_; }

 private:
  const HKEY key_;  // weak
  const LONG status_;
  int opens_ = 0;
  ScopedImportHook<&::RegOpenCurrentUser> hook_;
};

// The handle count before a table of cases. gtest keeps SCOPED_TRACE's
// stack per thread and, on Windows, watches the thread through a handle of
// its own from the first trace on; that one is taken in here first.
size_t HandlesBeforeCases() {
  SCOPED_TRACE("counting handles");
  return CountOwnHandles();
}

std::vector<DWORD> OpenAccesses(const Records& records) {
  std::vector<DWORD> accesses;
  for (const KeyOpen& open : records.key_opens) accesses.push_back(open.access);
  return accesses;
}

std::vector<HKEY> OpenRoots(const Records& records) {
  std::vector<HKEY> roots;
  for (const KeyOpen& open : records.key_opens) roots.push_back(open.root);
  return roots;
}

// ---------------------------------------------------------------------------
// A throwaway registry: the process's HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE
// redirected, and a third private key that the library takes for the
// interactive user's hive.

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.ok());
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(sandbox_.user(), L"interactive user", 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, interactive_.put(), nullptr));
    int opens = 0;
    {
      UserHiveStandIn stand_in(interactive_.get());
      ASSERT_TRUE(stand_in.installed());
      interactive_root_ = GetInteractiveUserRegistryRoot();
      opens = stand_in.opens();
    }
    ASSERT_NE(nullptr, interactive_root_);
    ASSERT_EQ(1, opens);
  }
  // The three hives, emptied of the suite's keys.
  void Clear() {
    for (HKEY root : {interactive_.get(), sandbox_.user(), sandbox_.machine()}) {
      DeleteTree(root, kSuiteKey);
      DeleteTree(root, kUninstallKey);
    }
  }

  HKEY interactive() const { return interactive_.get(); }
  HKEY process_user() const { return sandbox_.user(); }
  HKEY machine() const { return sandbox_.machine(); }
  HKEY interactive_root() const { return interactive_root_; }  // as the library holds it

 private:
  ScopedOrdinaryHostToken ordinary_token_;
  RegistrySandbox sandbox_;
  ScopedRegKey interactive_;
  HKEY interactive_root_ = nullptr;  // weak: the library keeps it
};

// ---------------------------------------------------------------------------
// QueryRegistryString

TEST_F(SettingsTest, QueryRegistryStringReadsTextFromTheFirstViewThatOpens) {
  Records records;
  const std::wstring fits(259, L'f');
  const std::wstring too_long(260, L'l');
  const struct {
    const char* label;
    bool key_exists;
    Value value;
    bool first_view_fails;
    bool second_view_fails;
    HRESULT expected;
    std::vector<DWORD> views;
    std::wstring text;  // the buffer's text on S_OK
  } cases[] = {
      {"text", true, Text(L"C:\\Apps\\Suite"), false, false, S_OK, {kFirstView}, L"C:\\Apps\\Suite"},
      {"expandable text, kept unexpanded",
       true,
       Text(L"%SystemRoot%\\Suite", REG_EXPAND_SZ),
       false,
       false,
       S_OK,
       {kFirstView},
       L"%SystemRoot%\\Suite"},
      {"259 characters and the terminator", true, Text(fits), false, false, S_OK, {kFirstView}, fits},
      {"260 characters and the terminator", true, Text(too_long), false, false, E_FAIL, {kFirstView}, L""},
      {"a number", true, Number(1), false, false, E_FAIL, {kFirstView}, L""},
      {"a list of texts", true, List(L"C:\\Apps"), false, false, E_FAIL, {kFirstView}, L""},
      {"text stored as binary", true, Bytes(REG_BINARY, L"C:\\Apps", 16), false, false, E_FAIL, {kFirstView}, L""},
      // The key opens in the first view: the second one is not consulted.
      {"the key without the value", true, Missing(), false, false, E_FAIL, {kFirstView}, L""},
      {"no key in either view", false, Missing(), false, false, E_FAIL, {kFirstView, kSecondView}, L""},
      {"only the 64-bit view opens",
       true,
       Text(L"C:\\Wide"),
       true,
       false,
       S_OK,
       {kFirstView, kSecondView},
       L"C:\\Wide"},
      {"neither view opens", true, Text(L"C:\\Wide"), true, true, E_FAIL, {kFirstView, kSecondView}, L""},
  };

  // The handle count sees registry keys, so it proves that none stays open.
  {
    const size_t before = CountOwnHandles();
    ScopedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(machine(), nullptr, 0, KEY_READ, key.put()));
    ASSERT_EQ(before + 1, CountOwnHandles());
  }

  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Clear();
    if (c.key_exists) {
      ASSERT_EQ(ERROR_SUCCESS, CreateEmpty(HKEY_LOCAL_MACHINE, kSuiteKey));
    }
    ASSERT_EQ(ERROR_SUCCESS, Store(HKEY_LOCAL_MACHINE, kSuiteKey, L"InstallRoot", c.value));

    wchar_t buffer[kBufferCharacters] = {};
    HRESULT result = E_UNEXPECTED;
    {
      RegistryRecorder recorder(records);
      ASSERT_TRUE(recorder.installed());
      records.fail_first_view = c.first_view_fails;
      records.fail_second_view = c.second_view_fails;
      result = QueryRegistryString(HKEY_LOCAL_MACHINE, kSuiteKey, L"InstallRoot", buffer, kBufferCharacters);
    }
    EXPECT_TRUE(records.open_keys.empty());
    EXPECT_EQ(c.expected, result);
    EXPECT_EQ(c.views, OpenAccesses(records));
    for (const KeyOpen& open : records.key_opens) {
      EXPECT_EQ(HKEY_LOCAL_MACHINE, open.root);
      EXPECT_EQ(kSuiteKey, open.sub_key);
      EXPECT_EQ(0u, open.options);
    }
    const bool opened = c.key_exists && !(c.first_view_fails && c.second_view_fails);
    EXPECT_EQ(opened ? std::vector<DWORD>{kBufferCharacters * 2} : std::vector<DWORD>{}, records.offered_sizes);
    if (c.expected == S_OK) {
      EXPECT_EQ(c.text, TextUpToNul(buffer, kBufferCharacters));
    }
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

// ---------------------------------------------------------------------------
// ReadInstallSetting

TEST_F(SettingsTest, ReadInstallSettingPrefersTheInteractiveUserThenTheMachine) {
  Records records;
  const std::wstring fits(259, L'f');
  const std::wstring too_long(260, L'l');
  const std::wstring fills(260, L'u');
  const struct {
    const char* label;
    Value interactive;
    Value process_user;
    Value machine;
    std::wstring expected;
    bool from_machine;  // the machine's hive read after the user's
  } cases[] = {
      {"the interactive user's text", Text(L"C:\\User"), Text(L"C:\\Process"), Text(L"C:\\Machine"), L"C:\\User",
       false},
      {"missing for the user: the machine's, not the process's own", Missing(), Text(L"C:\\Process"),
       Text(L"C:\\Machine"), L"C:\\Machine", true},
      {"empty for the user", Text(L""), Missing(), Text(L"C:\\Machine"), L"C:\\Machine", true},
      {"a number for the user", Number(7), Missing(), Text(L"C:\\Machine"), L"C:\\Machine", true},
      {"a list for the user", List(L"C:\\User"), Missing(), Text(L"C:\\Machine"), L"C:\\Machine", true},
      {"expandable text as stored", Text(L"%ProgramFiles%\\Suite", REG_EXPAND_SZ), Missing(), Text(L"C:\\Machine"),
       L"%ProgramFiles%\\Suite", false},
      {"259 characters", Text(fits), Missing(), Text(L"C:\\Machine"), fits, false},
      {"260 characters do not fit", Text(too_long), Missing(), Text(L"C:\\Machine"), L"C:\\Machine", true},
      {"260 characters without a terminator fill the buffer exactly", Unterminated(fills), Missing(), Missing(), fills,
       false},
      {"the machine's empty text", Missing(), Missing(), Text(L""), L"", true},
      {"the machine's expandable text", Missing(), Missing(), Text(L"%SystemDrive%\\Suite", REG_EXPAND_SZ),
       L"%SystemDrive%\\Suite", true},
      {"the machine's number", Missing(), Missing(), Number(1), L"", true},
      {"nowhere", Missing(), Text(L"C:\\Process"), Missing(), L"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Clear();
    ASSERT_EQ(ERROR_SUCCESS, Store(interactive(), kSuiteKey, L"InstallRoot", c.interactive));
    ASSERT_EQ(ERROR_SUCCESS, Store(process_user(), kSuiteKey, L"InstallRoot", c.process_user));
    ASSERT_EQ(ERROR_SUCCESS, Store(machine(), kSuiteKey, L"InstallRoot", c.machine));

    std::wstring text;
    {
      RegistryRecorder recorder(records);
      ASSERT_TRUE(recorder.installed());
      text = ReadInstallSetting(kSuiteKey, L"InstallRoot", true);
    }
    EXPECT_EQ(c.expected, text);
    // The user's hive first, through the key the library keeps; the machine
    // only when that gave no text. The process's own hive is never read.
    ASSERT_FALSE(records.key_opens.empty());
    EXPECT_EQ(interactive_root(), records.key_opens.front().root);
    EXPECT_EQ(c.from_machine, OpenRoots(records).back() == HKEY_LOCAL_MACHINE);
    for (HKEY root : OpenRoots(records)) EXPECT_NE(HKEY_CURRENT_USER, root);
    EXPECT_TRUE(records.open_keys.empty());
  }
}

TEST(ReadInstallSetting, OtherwiseReadsTheProcessesOwnUserThenTheMachine) {
  Records records;
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  UserHiveStandIn stand_in(nullptr);
  ASSERT_TRUE(stand_in.installed());

  const struct {
    const char* label;
    Value process_user;
    Value machine;
    std::wstring expected;
  } cases[] = {
      {"the process's user", Text(L"C:\\Process"), Text(L"C:\\Machine"), L"C:\\Process"},
      {"empty for the process's user", Text(L""), Text(L"C:\\Machine"), L"C:\\Machine"},
      {"missing for the process's user", Missing(), Text(L"C:\\Machine"), L"C:\\Machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTree(sandbox.user(), kUninstallKey);
    DeleteTree(sandbox.user(), kSuiteKey);
    DeleteTree(sandbox.machine(), kSuiteKey);
    ASSERT_EQ(ERROR_SUCCESS, Store(sandbox.user(), kUninstallKey, L"LocationRoot", c.process_user));
    ASSERT_EQ(ERROR_SUCCESS, Store(sandbox.machine(), kUninstallKey, L"LocationRoot", c.machine));
    std::wstring text;
    {
      RegistryRecorder recorder(records);
      ASSERT_TRUE(recorder.installed());
      text = ReadInstallSetting(kUninstallKey, L"LocationRoot", false);
    }
    EXPECT_EQ(c.expected, text);
    ASSERT_FALSE(records.key_opens.empty());
    EXPECT_EQ(HKEY_CURRENT_USER, records.key_opens.front().root);
    EXPECT_EQ(kUninstallKey, records.key_opens.front().sub_key);
  }
  // The interactive user's hive was never asked for.
  EXPECT_EQ(0, stand_in.opens());
}

TEST(ReadInstallSetting, WithoutTheInteractiveUsersHiveGoesStraightToTheMachine) {
  Records records;
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, Store(sandbox.user(), kSuiteKey, L"InstallRoot", Text(L"C:\\Process")));
  ASSERT_EQ(ERROR_SUCCESS, Store(sandbox.machine(), kSuiteKey, L"InstallRoot", Text(L"C:\\Machine")));
  std::wstring text;
  int hive_opens = 0;
  {
    UserHiveStandIn stand_in(nullptr, ERROR_ACCESS_DENIED);
    ASSERT_TRUE(stand_in.installed());
    RegistryRecorder recorder(records);
    ASSERT_TRUE(recorder.installed());
    text = ReadInstallSetting(kSuiteKey, L"InstallRoot", true);
    hive_opens = stand_in.opens();
  }
  EXPECT_EQ(L"C:\\Machine", text);
  EXPECT_EQ(1, hive_opens);
  // The open under the missing key fails in both views; the process's own
  // user is no substitute for the one at the screen.
  EXPECT_EQ((std::vector<HKEY>{nullptr, nullptr, HKEY_LOCAL_MACHINE}), OpenRoots(records));
}

// ---------------------------------------------------------------------------
// FindInstallationDirectory, registry candidates (the test program is no
// launcher and has no vexa.dll beside it)

TEST_F(SettingsTest, FindInstallationDirectoryTakesTheFirstInstallRootThatExists) {
  Records records;
  ScratchDir scratch(L"roots");
  const std::wstring a = scratch.Make(L"Suite A");
  const std::wstring b = scratch.Make(L"Suite B");
  const std::wstring missing = scratch.Join(L"not there");
  const std::wstring reference = L"%LUMORA_TEST_INSTALL_ROOT%";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LUMORA_TEST_INSTALL_ROOT", a.c_str()));
  const std::wstring own_directory = GetExecutableDirectory();
  ASSERT_EQ(BinDir(), own_directory);
  const std::wstring vexa = own_directory + L"\\vexa.dll";
  ASSERT_FALSE(FileExists(vexa));
  ASSERT_FALSE(FileExists(a + L"\\lumora6"));

  const struct {
    const char* label;
    Value user_install_root;
    Value machine_install_root;
    Value user_location_root;
    Value machine_location_root;
    std::wstring expected;
    std::vector<std::wstring> tested;  // PathFileExistsW, in order
  } cases[] = {
      {"the user's InstallRoot", Text(a), Missing(), Missing(), Missing(), a + L"\\lumora6", {vexa, a, a}},
      {"InstallRoot before LocationRoot", Text(a), Missing(), Text(b), Missing(), a + L"\\lumora6", {vexa, a, a}},
      {"an InstallRoot that does not exist leads to LocationRoot",
       Text(missing),
       Missing(),
       Text(b),
       Missing(),
       b + L"\\lumora6",
       {vexa, missing, b}},
      {"an InstallRoot that does not exist, and no LocationRoot",
       Text(missing),
       Missing(),
       Missing(),
       Missing(),
       L"",
       {vexa, missing}},
      {"the user's missing root hides the machine's",
       Text(missing),
       Text(a),
       Missing(),
       Missing(),
       L"",
       {vexa, missing}},
      {"the machine's InstallRoot", Missing(), Text(a), Missing(), Missing(), a + L"\\lumora6", {vexa, a, a}},
      {"an empty InstallRoot for the user", Text(L""), Text(a), Missing(), Missing(), a + L"\\lumora6", {vexa, a, a}},
      {"a trailing backslash is kept",
       Text(a + L"\\"),
       Missing(),
       Missing(),
       Missing(),
       a + L"\\\\lumora6",
       {vexa, a + L"\\", a + L"\\"}},
      {"an environment reference is not expanded",
       Text(reference, REG_EXPAND_SZ),
       Missing(),
       Text(b),
       Missing(),
       b + L"\\lumora6",
       {vexa, reference, b}},
      {"expandable text without references",
       Text(a, REG_EXPAND_SZ),
       Missing(),
       Missing(),
       Missing(),
       a + L"\\lumora6",
       {vexa, a, a}},
      {"the machine's LocationRoot", Missing(), Missing(), Missing(), Text(b), b + L"\\lumora6", {vexa, b}},
      {"a number is no InstallRoot", Number(1), Missing(), Missing(), Missing(), L"", {vexa}},
      {"nothing recorded", Missing(), Missing(), Missing(), Missing(), L"", {vexa}},
  };
  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Clear();
    ASSERT_EQ(ERROR_SUCCESS, Store(interactive(), kSuiteKey, L"InstallRoot", c.user_install_root));
    ASSERT_EQ(ERROR_SUCCESS, Store(machine(), kSuiteKey, L"InstallRoot", c.machine_install_root));
    ASSERT_EQ(ERROR_SUCCESS, Store(interactive(), kUninstallKey, L"LocationRoot", c.user_location_root));
    ASSERT_EQ(ERROR_SUCCESS, Store(machine(), kUninstallKey, L"LocationRoot", c.machine_location_root));

    std::wstring found;
    {
      RegistryRecorder recorder(records);
      ASSERT_TRUE(recorder.installed());
      found = FindInstallationDirectory(true);
    }
    EXPECT_EQ(c.expected, found);
    EXPECT_EQ(c.tested, records.tested_paths);
    EXPECT_TRUE(records.open_keys.empty());
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

TEST_F(SettingsTest, FindInstallationDirectoryWithoutTheExecutablesNameUsesTheRegistryOnly) {
  Records records;
  ScratchDir scratch(L"roots");
  const std::wstring a = scratch.Make(L"Suite");
  const struct {
    const char* label;
    Value install_root;
    std::wstring expected;
    std::vector<std::wstring> tested;
  } cases[] = {
      {"an InstallRoot", Text(a), a + L"\\lumora6", {a, a}},
      {"nothing recorded", Missing(), L"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Clear();
    ASSERT_EQ(ERROR_SUCCESS, Store(interactive(), kSuiteKey, L"InstallRoot", c.install_root));
    std::wstring found;
    std::wstring directory = L"unchanged";
    {
      RegistryRecorder recorder(records);
      ASSERT_TRUE(recorder.installed());
      ScopedImportHook<&::GetModuleFileNameW> failing(ThisModule(), [](HMODULE, LPWSTR, DWORD) -> DWORD {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
      });
      ASSERT_TRUE(failing.installed());
      found = FindInstallationDirectory(true);
      directory = GetExecutableDirectory();
    }
    EXPECT_EQ(c.expected, found);
    EXPECT_EQ(c.tested, records.tested_paths);
    EXPECT_EQ(L"", directory);
  }
}

// ---------------------------------------------------------------------------
// FindInstallationDirectory as seen from the running executable: the probe
// program, copied under each case's name into a folder of its own.

// The probe's facts, or none when it did not run to its end.
ProbeReport RunProbe(const std::wstring& image, const std::wstring& arguments) {
  ScratchDir out(L"probe-output");
  const ChainRun run = RunChain(host_play::QuoteArgument(image) + L" " + arguments, out);
  return run.exit_code == 0 ? run.Report() : ProbeReport();
}

// Renumbers the program's version resource (type 16) as type 17, which no
// version reader asks for: the program runs as before but has no version.
// (Wine's resource updater keeps a deleted version resource in place.)
bool HideVersionResource(const std::wstring& path) {
  host_play::PeFile pe(path);
  if (!pe.ok()) return false;
  const DWORD root = pe.directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress;
  const auto* directory = pe.As<IMAGE_RESOURCE_DIRECTORY>(root);
  if (root == 0 || directory == nullptr) return false;
  const size_t count = directory->NumberOfNamedEntries + directory->NumberOfIdEntries;
  auto* entries = reinterpret_cast<IMAGE_RESOURCE_DIRECTORY_ENTRY*>(
      pe.MutableAt(root + sizeof(IMAGE_RESOURCE_DIRECTORY), count * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY)));
  if (entries == nullptr) return false;
  for (size_t i = directory->NumberOfNamedEntries; i < count; ++i) {
    if (entries[i].Name != 16) continue;
    // Loaders search the numbered entries in order: 17 must not be taken.
    if (i + 1 < count && entries[i + 1].Name <= 17) return false;
    entries[i].Name = 17;
    return WriteTextFile(path, pe.bytes());
  }
  return false;
}

TEST(FindInstallationDirectory, FollowsTheRunningExecutable) {
  enum class Expect { kOwnFolder, kVersionFolder, kNoVersionFolder, kRegistryRoot, kNothing };
  const struct {
    const char* label;
    const wchar_t* image;
    bool vexa;            // vexa.dll beside the program
    bool version_folder;  // 11.1.0.9999\lumora6 beside it
    bool bare_version;    // 11.1.0.9999 without lumora6
    bool plain_folder;    // lumora6 beside it
    bool unversioned;     // the program's version resource removed
    bool install_root;    // "InstallRoot" names an existing folder
    Expect expect;
  } cases[] = {
      {"vexa.dll beside a suite program", L"tavi.exe", true, false, false, false, false, true, Expect::kOwnFolder},
      {"vexa.dll beside the launcher", L"vezodarovu.exe", true, true, false, false, false, false, Expect::kOwnFolder},
      {"the launcher's version folder", L"vezodarovu.exe", false, true, false, false, false, false,
       Expect::kVersionFolder},
      {"the launcher's version folder without lumora6", L"vezodarovu.exe", false, false, true, false, false, false,
       Expect::kNothing},
      {"a launcher spelt with capitals", L"VezoDarovu.exe", false, true, false, false, false, false, Expect::kNothing},
      {"another program beside a version folder", L"tavi.exe", false, true, false, false, false, false,
       Expect::kNothing},
      {"the registry before the launcher", L"vezodarovu.exe", false, true, false, false, false, true,
       Expect::kRegistryRoot},
      {"a launcher without a version", L"vezodarovu.exe", false, true, false, true, true, false,
       Expect::kNoVersionFolder},
      {"a launcher without a version, nothing beside it", L"vezodarovu.exe", false, true, false, false, true, false,
       Expect::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir folder(L"probe");
    ScratchDir registered(L"registered");
    const std::wstring image = folder.Join(c.image);
    ASSERT_TRUE(CopyFileTo(BinPath(L"install_probe.exe"), image));
    if (c.unversioned) {
      ASSERT_TRUE(HideVersionResource(image));
    }
    if (c.vexa) {
      ASSERT_TRUE(WriteTextFile(folder.Join(L"vexa.dll"), "core library"));
    }
    if (c.version_folder) folder.Make(L"11.1.0.9999\\lumora6");
    if (c.bare_version) folder.Make(L"11.1.0.9999");
    if (c.plain_folder) folder.Make(L"lumora6");
    const std::wstring arguments =
        c.install_root ? host_play::QuoteArgument(L"--install-root=" + registered.path()) : L"";

    const ProbeReport report = RunProbe(image, arguments);
    ASSERT_FALSE(report.empty()) << "the probe did not run to its end";
    // What the probe saw of itself, independently of the search.
    ASSERT_EQ(folder.path(), report.One(L"directory"));
    ASSERT_EQ(c.image, report.One(L"name"));
    ASSERT_EQ(c.unversioned ? L"" : L"11.1.0.9999", report.One(L"version"));

    std::wstring expected;
    switch (c.expect) {
      case Expect::kOwnFolder:
        expected = folder.path();
        break;
      case Expect::kVersionFolder:
        expected = folder.path() + L"\\11.1.0.9999\\lumora6";
        break;
      case Expect::kNoVersionFolder:
        expected = folder.path() + L"\\\\lumora6";
        break;
      case Expect::kRegistryRoot:
        expected = registered.path() + L"\\lumora6";
        break;
      case Expect::kNothing:
        break;
    }
    EXPECT_EQ(expected, report.One(L"result"));
    if (c.expect == Expect::kOwnFolder) {
      // Found beside the program: not one registry key was opened.
      EXPECT_EQ(L"0", report.One(L"registry_opens"));
      EXPECT_EQ(L"0", report.One(L"user_hive_opens"));
    } else {
      EXPECT_NE(L"0", report.One(L"registry_opens"));
      EXPECT_EQ(L"1", report.One(L"user_hive_opens"));
    }
  }
}

}  // namespace
}  // namespace lumora::test

namespace lumora::test {
namespace {

// The diagnostic form of the search: the same directory, and which source
// gave it, for an executable path the caller names.
TEST(FindInstallationDirectoryFor, TellsWhichSourceGaveTheDirectory) {
  ScopedOrdinaryHostToken ordinary_token;
  struct Case {
    const char* name;
    const wchar_t* executable;  // relative to the scratch folder
    const wchar_t* user_install_root;
    const wchar_t* machine_install_root;
    const wchar_t* machine_location_root;
    const wchar_t* directory;  // expected, relative to the scratch folder; null for none
    InstallationSource source;
  };
  const Case cases[] = {
      {"vexa.dll beside the executable", L"Program\\WerFault.exe", L"Root", L"Root", nullptr, L"Program",
       InstallationSource::kBesideExecutable},
      {"InstallRoot, user hive first", L"Host\\WerFault.exe", L"Root", L"Other", nullptr, L"Root\\lumora6",
       InstallationSource::kInstallRootUser},
      {"InstallRoot, machine", L"Host\\WerFault.exe", nullptr, L"Root", nullptr, L"Root\\lumora6",
       InstallationSource::kInstallRootMachine},
      {"InstallRoot missing on disk, LocationRoot", L"Host\\WerFault.exe", nullptr, L"Gone", L"Root", L"Root\\lumora6",
       InstallationSource::kLocationRootMachine},
      {"the launcher's version folder", L"Launcher\\vezodarovu.exe", nullptr, nullptr, nullptr,
       L"Launcher\\11.1.0.9999\\lumora6", InstallationSource::kLauncherVersionFolder},
      {"nothing", L"Host\\WerFault.exe", nullptr, L"Gone", nullptr, nullptr, InstallationSource::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir(L"source");
    RegistrySandbox registry;
    ASSERT_TRUE(registry.ok());
    dir.Make(L"Root");
    dir.Make(L"Other");
    dir.Make(L"Host");
    dir.Make(L"Launcher\\11.1.0.9999\\lumora6");
    ASSERT_TRUE(WriteTextFile(dir.Make(L"Program") + L"\\vexa.dll", "core"));
    ASSERT_TRUE(CopyFileTo(BinPath(L"versioned_probe.dll"), dir.Join(L"Launcher\\vezodarovu.exe")));
    if (c.user_install_root) SetString(registry.user(), kSuiteKey, L"InstallRoot", dir.Join(c.user_install_root));
    if (c.machine_install_root)
      SetString(registry.machine(), kSuiteKey, L"InstallRoot", dir.Join(c.machine_install_root));
    if (c.machine_location_root)
      SetString(registry.machine(), kUninstallKey, L"LocationRoot", dir.Join(c.machine_location_root));

    const InstallationDirectoryFinding found = FindInstallationDirectoryFor(dir.Join(c.executable), false);
    EXPECT_EQ(found.directory, c.directory ? dir.Join(c.directory) : std::wstring());
    EXPECT_EQ(found.source, c.source);
  }
}

// The same search notes every read of InstallRoot and LocationRoot it made,
// in order, with what each gave: a diagnostic tells from them why a value
// was passed over, and never names one the search did not read.
TEST(FindInstallationDirectoryFor, NotesEachSettingReadAndWhatItGave) {
  ScopedOrdinaryHostToken ordinary_token;
  const std::wstring too_long = L"C:\\Lumora" + std::wstring(300, L'x');
  struct Case {
    const char* name;
    std::function<bool(const RegistrySandbox&, const ScratchDir&)> Set;
    std::vector<std::wstring> reads;  // <dir> stands for the scratch folder
    bool found;
  };
  const Case cases[] = {
      {"the user's missing root hides the machine's, which is never read",
       [](const RegistrySandbox& r, const ScratchDir& d) {
         return SetString(r.user(), kSuiteKey, L"InstallRoot", d.Join(L"Gone")) == 0 &&
                SetString(r.machine(), kSuiteKey, L"InstallRoot", d.Join(L"Root")) == 0;
       },
       {L"InstallRoot in the interactive user's hive: REG_SZ <dir>\\Gone",
        L"LocationRoot in the interactive user's hive: key not opened", L"LocationRoot in HKLM: key not opened"},
       false},
      {"a number is passed over for the machine's text",
       [](const RegistrySandbox& r, const ScratchDir& d) {
         return SetDword(r.user(), kSuiteKey, L"InstallRoot", 1) == 0 &&
                SetString(r.machine(), kSuiteKey, L"InstallRoot", d.Join(L"Root")) == 0;
       },
       {L"InstallRoot in the interactive user's hive: type 4, no text", L"InstallRoot in HKLM: REG_SZ <dir>\\Root"},
       true},
      {"text longer than the buffer is no value, and an absent one is not found",
       [&too_long](const RegistrySandbox& r, const ScratchDir&) {
         return SetString(r.user(), kSuiteKey, L"fulldump", L"1") == 0 &&
                SetString(r.machine(), kSuiteKey, L"InstallRoot", too_long) == 0;
       },
       {L"InstallRoot in the interactive user's hive: status 2", L"InstallRoot in HKLM: status 234",
        L"LocationRoot in the interactive user's hive: key not opened", L"LocationRoot in HKLM: key not opened"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir(L"reads");
    RegistrySandbox registry;
    ASSERT_TRUE(registry.ok());
    dir.Make(L"Root");
    dir.Make(L"Host");
    ASSERT_TRUE(c.Set(registry, dir));

    const InstallationDirectoryFinding found = FindInstallationDirectoryFor(dir.Join(L"Host\\WerFault.exe"), false);
    std::vector<std::wstring> reads;
    for (const InstallationSettingRead& read : found.reads) {
      std::wstring said = std::wstring(InstallationSourceName(read.source)) + L": ";
      if (!read.key_opened)
        said += L"key not opened";
      else if (read.status != ERROR_SUCCESS)
        said += L"status " + std::to_wstring(read.status);
      else if (read.type == REG_SZ)
        said += L"REG_SZ " + read.text;
      else
        said += L"type " + std::to_wstring(read.type) + (read.text.empty() ? L", no text" : L", text " + read.text);
      reads.push_back(said);
    }
    std::vector<std::wstring> expected;
    for (std::wstring line : c.reads) {
      const size_t at = line.find(L"<dir>");
      if (at != std::wstring::npos) line.replace(at, 5, dir.path());
      expected.push_back(line);
    }
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(!found.directory.empty(), c.found);
  }
}

}  // namespace
}  // namespace lumora::test
