// The user's dump policy: registry values read as text, the full-dump switch
// (and the photo viewer's own), the share of dumps with referenced memory and
// the generator behind it. Values read once per loaded instance are tested
// one process per case, or on fresh copies of the policy probe DLL.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dump/dump_internal.h"
#include "dump/dump_policy.h"
#include "support/stand_in_dbghelp.h"
#include "support/fresh_module.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "common/scoped_resource.h"
#include "support/paths.h"
#include "support/loaded_image.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

using lumora::kPhotoViewerKey;
constexpr wchar_t kScratchKey[] = L"Software\\LumoraPolicyTest";

// `size` counts bytes, not elements, so callers pass `sizeof` or a character count already
// multiplied by `sizeof(wchar_t)`.
std::vector<BYTE> Bytes(const void* data, size_t size) {
  const BYTE* first = static_cast<const BYTE*>(data);
  return std::vector<BYTE>(first, first + size);
}

// UTF-16 text with its terminator, as a REG_SZ stores it.
std::vector<BYTE> TextBytes(const std::wstring& text) {
  // The one added to the size takes in the terminator that `c_str()` guarantees. "1" becomes the
  // four bytes 31 00 00 00, the same bytes as the DWORD 0x31, and the tables below make use of
  // that.
  return Bytes(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// `size` bytes of 'A' characters with no terminator. Wine adds a terminator
// to REG_SZ data that a NUL follows in memory, so a non-NUL follows it here.
std::vector<BYTE> UnterminatedText(size_t size) {
  // Rounding up keeps an odd size within the text: 1025 bytes touch 513 characters, and one more
  // holds the final 'B', so 514 are built.
  std::wstring text((size + 1) / 2 + 1, L'A');
  text.back() = L'B';
  return Bytes(text.c_str(), size);
}

LONG SetBytes(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD type,
              const std::vector<BYTE>& bytes) {
  // An empty vector is passed as a null pointer with size 0, which is how the tables create a
  // value that exists but holds no data.
  return SetRaw(root, sub_key, name, type, bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()));
}

// ---------------------------------------------------------------------------
// ReadRegistryStringOrDefault

struct ReadCase {
  const char* label;
  // Separate from `create_value` so that a key without the value and an absent key can be told
  // apart. Both give the default, but with no key there must be no query.
  bool create_key;
  bool create_value;
  DWORD type;
  std::vector<BYTE> bytes;
  std::wstring expected;
};

TEST(ReadRegistryStringOrDefault, ReadsAnyTypeAsTextUpToItsFirstNulOrGivesTheDefault) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const DWORD one = 1;
  const DWORD digits_zero_one = 0x00310030;  // the bytes of the UTF-16 text "01"
  const BYTE hi[] = {'h', 0, 'i', 0};
  const wchar_t multi[] = L"first\0second\0";
  std::vector<BYTE> early_nul = UnterminatedText(1024);
  early_nul[4] = early_nul[5] = 0;

  const ReadCase cases[] = {
      {"plain text", true, true, REG_SZ, TextBytes(L"hello"), L"hello"},
      {"expandable text stays unexpanded", true, true, REG_EXPAND_SZ, TextBytes(L"%TEMP%\\x"), L"%TEMP%\\x"},
      {"multi-string gives its first string", true, true, REG_MULTI_SZ, Bytes(multi, sizeof(multi)), L"first"},
      {"binary bytes read as text", true, true, REG_BINARY, Bytes(hi, sizeof(hi)), L"hi"},
      {"a DWORD 1 is the character U+0001, not the digit", true, true, REG_DWORD, Bytes(&one, sizeof(one)),
       std::wstring(1, wchar_t(1))},
      {"a DWORD whose bytes spell 01", true, true, REG_DWORD, Bytes(&digits_zero_one, 4), L"01"},
      {"an empty text is empty, not the default", true, true, REG_SZ, TextBytes(L""), L""},
      {"a value without data is empty", true, true, REG_NONE, {}, L""},
      {"exactly 1024 bytes without a terminator are read whole", true, true, REG_SZ, UnterminatedText(1024),
       std::wstring(512, L'A')},
      {"1024 bytes with a NUL inside end at the NUL", true, true, REG_BINARY, early_nul, L"AA"},
      {"1025 bytes are too long", true, true, REG_BINARY, UnterminatedText(1025), L"fallback"},
      {"1026 bytes are too long", true, true, REG_SZ, UnterminatedText(1026), L"fallback"},
      {"missing value", true, false, REG_SZ, {}, L"fallback"},
      {"missing key", false, false, REG_SZ, {}, L"fallback"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTree(sandbox.user(), kScratchKey);
    if (c.create_key) {
      ScopedRegKey key;
      ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(sandbox.user(), kScratchKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 key.put(), nullptr));
    }
    if (c.create_value) {
      ASSERT_EQ(ERROR_SUCCESS, SetBytes(sandbox.user(), kScratchKey, L"v", c.type, c.bytes));
    }

    // A pass-through recorder of the library's queries.
    std::vector<DWORD> offered_sizes;
    std::vector<bool> buffer_zeroed;
    const size_t handles_before = CountOwnHandles();
    std::wstring text;
    {
      ScopedImportHook<&::RegQueryValueExW> query(
          ThisModule(), [&](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
            offered_sizes.push_back(size ? *size : 0);
            bool zeroed = data != nullptr;
            for (DWORD i = 0; zeroed && i < 2048; ++i) zeroed = data[i] == 0;
            buffer_zeroed.push_back(zeroed);
            return query.original()(key, name, reserved, type, data, size);
          });
      ASSERT_TRUE(query.installed());
      text = ReadRegistryStringOrDefault(HKEY_CURRENT_USER, kScratchKey, L"v", L"fallback");
    }
    EXPECT_EQ(c.expected, text);
    EXPECT_EQ(handles_before, CountOwnHandles()) << "the key must be closed";
    if (c.create_key) {
      ASSERT_EQ(1u, offered_sizes.size());
      EXPECT_EQ(1024u, offered_sizes[0]);
      EXPECT_TRUE(buffer_zeroed[0]) << "a 2048-byte buffer filled with zeros";
    } else {
      EXPECT_TRUE(offered_sizes.empty()) << "no query without a key";
    }
  }
}

struct ViewCase {
  const char* label;
  bool key_exists;
  // Makes the recorder refuse the 64-bit open even though the key is there, so the fallback can be
  // tested without two real views.
  bool fail_64_bit_view;
  // The access masks in the order the opens must happen. Comparing the whole list checks both the
  // order and the absence of extra opens.
  std::vector<REGSAM> expected_opens;
  std::wstring expected;
};

// Records the access mask of each open and compares the list. With the key in the 64-bit view the
// list has one entry, so a needless second open fails the test as surely as a missing one.
TEST(ReadRegistryStringOrDefault, OpensTheSixtyFourBitViewFirstAndTheThirtyTwoBitViewOnlyWhenThatFails) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const REGSAM view64 = KEY_READ | KEY_WOW64_64KEY;  // 0x20119
  const REGSAM view32 = KEY_READ | KEY_WOW64_32KEY;  // 0x20219
  // Pins the combined masks to their numeric values, so the cases below do not rest on the macros
  // alone: 0x20019 for KEY_READ plus 0x100 or 0x200 for the view.
  ASSERT_EQ(0x20119u, view64);
  ASSERT_EQ(0x20219u, view32);
  const ViewCase cases[] = {
      {"key in the 64-bit view", true, false, {view64}, L"found"},
      // A 32-bit prefix has one view only; the 64-bit open is made to fail
      // to stand for a key that exists in the 32-bit view alone.
      {"key only in the 32-bit view", true, true, {view64, view32}, L"found"},
      {"key in neither view", false, false, {view64, view32}, L"fallback"},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTree(sandbox.user(), kScratchKey);
    if (c.key_exists) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kScratchKey, L"v", L"found"));
    }
    // A pass-through recorder of the library's opens.
    std::vector<REGSAM> open_access;
    std::wstring text;
    {
      ScopedImportHook<&::RegOpenKeyExW> open(
          ThisModule(), [&](HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY key) -> LSTATUS {
            // Recorded before the forced failure, so that a refused open still counts as an
            // attempt.
            open_access.push_back(access);
            if (c.fail_64_bit_view && (access & KEY_WOW64_64KEY) != 0) return ERROR_FILE_NOT_FOUND;
            return open.original()(root, sub_key, options, access, key);
          });
      ASSERT_TRUE(open.installed());
      text = ReadRegistryStringOrDefault(HKEY_CURRENT_USER, kScratchKey, L"v", L"fallback");
    }
    EXPECT_EQ(c.expected, text);
    EXPECT_EQ(c.expected_opens, open_access);
  }
}

// ---------------------------------------------------------------------------
// ReadDumpPolicy: what was read, as a diagnostic shows it

TEST(ReadDumpPolicy, TellsForEachValueWhetherItWasReadItsTypeAndItsText) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  using State = PolicyValue::State;
  const DWORD one = 1;
  const struct {
    const char* label;
    bool key;    // the suite's key exists
    DWORD type;  // REG_NONE: no value
    std::vector<BYTE> bytes;
    State state;
    std::wstring text;
  } cases[] = {
      {"no key", false, REG_NONE, {}, State::kNoKey, L""},
      {"no value", true, REG_NONE, {}, State::kMissing, L""},
      {"text", true, REG_SZ, TextBytes(L"1"), State::kRead, L"1"},
      {"expandable text", true, REG_EXPAND_SZ, TextBytes(L"%X%"), State::kRead, L"%X%"},
      {"a number, read as its bytes", true, REG_DWORD, Bytes(&one, 4), State::kRead, std::wstring(1, L'\x0001')},
      {"the longest that is read", true, REG_SZ, UnterminatedText(1024), State::kRead, std::wstring(512, L'A')},
      {"one byte too long", true, REG_SZ, UnterminatedText(1025), State::kTooLong, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTree(sandbox.user(), kSuiteKey);
    if (c.key) {
      ScopedRegKey created;
      ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(sandbox.user(), kSuiteKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 created.put(), nullptr));
    }
    if (c.type != REG_NONE) {
      for (const wchar_t* name : {L"fulldump", L"refproportion"}) {
        ASSERT_EQ(ERROR_SUCCESS, SetBytes(sandbox.user(), kSuiteKey, name, c.type, c.bytes));
      }
    }
    const DumpPolicy policy = ReadDumpPolicy();
    for (const PolicyValue* value : {&policy.full_dump, &policy.ref_proportion}) {
      EXPECT_EQ(c.state, value->state);
      EXPECT_EQ(c.type, value->type);
      EXPECT_EQ(c.text, value->text);
    }
    EXPECT_FALSE(policy.photo_viewer);
    EXPECT_EQ(PolicyValue::State::kNoKey, policy.photo_viewer_full_dump.state) << "not read without the viewer";
    EXPECT_EQ(BinDir() + L"\\dodaredad+.exe", policy.photo_viewer_path);
    EXPECT_EQ(c.text == L"1", policy.full);
  }
}

// ---------------------------------------------------------------------------
// IsFullDumpEnabled (the common value is read once per process: one case per
// process)

struct FullDumpCase {
  const char* name;
  bool set;
  DWORD type;
  std::vector<BYTE> bytes;
  bool expected;
  bool default_taken = false;  // set, but not read as written: the module took "off"
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as raw bytes of the struct.
void PrintTo(const FullDumpCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the base class. It exists so that the table has a suite to attach to, and each
// row becomes a test that can run in its own process.
class FullDumpValue : public testing::TestWithParam<FullDumpCase> {};

TEST_P(FullDumpValue, OnlyTheOneCharacterTextOneSwitchesFullDumpsOn) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const FullDumpCase& c = GetParam();
  if (c.set) {
    ASSERT_EQ(ERROR_SUCCESS, SetBytes(sandbox.user(), kSuiteKey, L"fulldump", c.type, c.bytes));
  }
  EXPECT_EQ(c.expected, IsFullDumpEnabled());
  EXPECT_FALSE(IsPhotoViewerInstallation()) << "no photo viewer beside the test program";
  // What a diagnostic is told is what the module decided.
  const DumpPolicy policy = ReadDumpPolicy();
  EXPECT_EQ(c.expected, policy.full);
  EXPECT_EQ(c.set ? c.type : REG_NONE, policy.full_dump.type);
  EXPECT_EQ(c.default_taken, policy.full_dump_default_taken);
}

// Stored as 01 00 00 00, which reads as the character U+0001 and so leaves full dumps off. It is a
// named object because `Bytes` needs an address.
const DWORD kDwordOne = 1;
const DWORD kDwordDigitOne = 0x31;  // bytes 31 00 00 00: the text "1"

INSTANTIATE_TEST_SUITE_P(Texts, FullDumpValue,
                         testing::Values(FullDumpCase{"one", true, REG_SZ, TextBytes(L"1"), true},
                                         FullDumpCase{"zero", true, REG_SZ, TextBytes(L"0"), false},
                                         FullDumpCase{"zero_one", true, REG_SZ, TextBytes(L"01"), false, true},
                                         FullDumpCase{"word_true", true, REG_SZ, TextBytes(L"true"), false, true},
                                         FullDumpCase{"blank_before", true, REG_SZ, TextBytes(L" 1"), false, true},
                                         FullDumpCase{"blank_after", true, REG_SZ, TextBytes(L"1 "), false, true},
                                         FullDumpCase{"empty", true, REG_SZ, TextBytes(L""), false, true},
                                         FullDumpCase{"missing", false, REG_SZ, {}, false},
                                         FullDumpCase{"dword_one", true, REG_DWORD, Bytes(&kDwordOne, 4), false, true},
                                         FullDumpCase{"dword_whose_bytes_spell_one", true, REG_DWORD,
                                                      Bytes(&kDwordDigitOne, 4), true},
                                         FullDumpCase{"expandable_one", true, REG_EXPAND_SZ, TextBytes(L"1"), true}),
                         [](const testing::TestParamInfo<FullDumpCase>& info) { return std::string(info.param.name); });

TEST(IsFullDumpEnabled, ReadsTheCommonValueOnceSoALaterChangeIsNotSeen) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", L"1"));
  EXPECT_TRUE(IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", L"0"));
  EXPECT_TRUE(IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, DeleteTree(sandbox.user(), kSuiteKey));
  EXPECT_TRUE(IsFullDumpEnabled());
}

TEST(IsFullDumpEnabled, ASwitchTurnedOnAfterTheFirstCallIsNotSeenEither) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  EXPECT_FALSE(IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", L"1"));
  EXPECT_FALSE(IsFullDumpEnabled());
}

// ---------------------------------------------------------------------------
// The photo viewer: a fresh copy of the probe DLL in a folder of its own, so
// that "beside this module" is a folder the test controls.

using BoolFunction = BOOL();
using IntFunction = int();
using ReadPolicyFunction = void(BOOL*, BOOL*);

// Runs the policy code inside its own loaded copy of the DLL. Values kept once per instance start
// fresh with each probe, so many cases fit into one process. The `ScratchDir` has to be declared
// before the probe, so that it is destroyed after the copy in it.
struct PolicyProbe {
  explicit PolicyProbe(const std::wstring& folder) : module(BinPath(L"policy_probe.dll"), folder) {}

  // This and the other calls use the looked-up export without a null check, so tests assert `ok()`
  // before calling them.
  bool IsFullDumpEnabled() const { return module.Export<BoolFunction>("ProbeIsFullDumpEnabled")() != FALSE; }
  bool IsPhotoViewerInstallation() const {
    return module.Export<BoolFunction>("ProbeIsPhotoViewerInstallation")() != FALSE;
  }
  int GetRefProportion() const { return module.Export<IntFunction>("ProbeGetRefProportion")(); }
  // ReadDumpPolicy as this copy reads it: whether it found the viewer, and
  // whether it calls the dump full.
  std::pair<bool, bool> ReadDumpPolicyViewerAndFull() const {
    BOOL viewer = FALSE;
    BOOL full = FALSE;
    module.Export<ReadPolicyFunction>("ProbeReadDumpPolicy")(&viewer, &full);
    return {viewer != FALSE, full != FALSE};
  }
  bool ShouldAddReferencedMemory() const {
    return module.Export<BoolFunction>("ProbeShouldAddReferencedMemory")() != FALSE;
  }
  // `module` is tested first, so no export is looked up when the load failed. An export added to
  // this struct belongs in this chain too.
  bool ok() const {
    return module && module.Export<BoolFunction>("ProbeIsFullDumpEnabled") != nullptr &&
           module.Export<BoolFunction>("ProbeIsPhotoViewerInstallation") != nullptr &&
           module.Export<IntFunction>("ProbeGetRefProportion") != nullptr &&
           module.Export<BoolFunction>("ProbeShouldAddReferencedMemory") != nullptr &&
           module.Export<ReadPolicyFunction>("ProbeReadDumpPolicy") != nullptr;
  }

  // Public because tests pass its handle to import hooks, which then affect this copy alone.
  FreshModule module;
};

// Two bytes are enough, as the tests need the file to be present and do not run it. A failed write
// is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::wstring PlacePhotoViewer(const std::wstring& folder) {
  const std::wstring viewer = folder + L"\\dodaredad+.exe";
  EXPECT_TRUE(WriteTextFile(viewer, "MZ"));
  return viewer;
}

// Three instances of the same code run in one process and must answer differently. If the search
// started from the program's folder instead of the module's, both probes would give the same
// answer.
TEST(PhotoViewer, IsLookedForBesideTheModuleThatHoldsThePolicyCode) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ScratchDir beside_viewer(L"viewer");
  ScratchDir elsewhere(L"plain");
  PlacePhotoViewer(beside_viewer.path());

  PolicyProbe with_viewer(beside_viewer.path());
  PolicyProbe without_viewer(elsewhere.path());
  ASSERT_TRUE(with_viewer.ok());
  ASSERT_TRUE(without_viewer.ok());
  EXPECT_TRUE(with_viewer.IsPhotoViewerInstallation());
  EXPECT_FALSE(without_viewer.IsPhotoViewerInstallation());
  // The test program links the same code, from a folder without the viewer.
  EXPECT_FALSE(IsPhotoViewerInstallation());
}

struct ViewerCase {
  const char* label;
  const wchar_t* common;  // null: no value
  const wchar_t* viewer;  // null: no value
  bool expected;
};

TEST(PhotoViewer, ItsOwnValueDecidesAndItsAbsenceMeansOff) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const ViewerCase cases[] = {
      {"viewer on, common off", L"0", L"1", true},         {"viewer on, common missing", nullptr, L"1", true},
      {"viewer missing, common on", L"1", nullptr, false}, {"viewer off, common on", L"1", L"0", false},
      {"viewer 01, common on", L"1", L"01", false},
  };
  for (const ViewerCase& c : cases) {
    SCOPED_TRACE(c.label);
    DeleteTree(sandbox.user(), L"Software\\Corvanta");
    if (c.common) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", c.common));
    }
    if (c.viewer) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kPhotoViewerKey, L"fulldump", c.viewer));
    }
    ScratchDir folder(L"viewer");
    PlacePhotoViewer(folder.path());
    PolicyProbe probe(folder.path());
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(c.expected, probe.IsFullDumpEnabled());
    EXPECT_EQ(std::make_pair(true, c.expected), probe.ReadDumpPolicyViewerAndFull());

    // The same settings without the viewer file: the common value decides.
    ScratchDir plain(L"plain");
    PolicyProbe plain_probe(plain.path());
    ASSERT_TRUE(plain_probe.ok());
    const bool common_on = c.common != nullptr && std::wstring(c.common) == L"1";
    EXPECT_EQ(common_on, plain_probe.IsFullDumpEnabled());
    EXPECT_EQ(std::make_pair(false, common_on), plain_probe.ReadDumpPolicyViewerAndFull());
  }
}

// One probe serves all the steps, so each changed answer proves a new read. This is the opposite
// of the common value, which stays as first read.
TEST(PhotoViewer, ItsValueIsReadAgainOnEveryCall) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ScratchDir folder(L"viewer");
  PlacePhotoViewer(folder.path());
  PolicyProbe probe(folder.path());
  ASSERT_TRUE(probe.ok());

  EXPECT_FALSE(probe.IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kPhotoViewerKey, L"fulldump", L"1"));
  EXPECT_TRUE(probe.IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kPhotoViewerKey, L"fulldump", L"0"));
  EXPECT_FALSE(probe.IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kPhotoViewerKey, L"fulldump", L"1"));
  EXPECT_TRUE(probe.IsFullDumpEnabled());
  ASSERT_EQ(ERROR_SUCCESS, DeleteTree(sandbox.user(), kPhotoViewerKey));
  EXPECT_FALSE(probe.IsFullDumpEnabled());
}

// Fails the probe's first module query and lets later ones through. The four calls then show that
// a failure is not remembered, that a path once found is kept, and that the file's presence is
// checked again each time.
TEST(PhotoViewer, ThePathIsWorkedOutOnceAndTheFileLookedForOnEveryCall) {
  ScratchDir folder(L"viewer");
  PolicyProbe probe(folder.path());
  ASSERT_TRUE(probe.ok());
  // GetModuleHandleExW as seen from the probe: the first call fails; every
  // call's flags and address are kept.
  const auto* base = reinterpret_cast<const BYTE*>(probe.module.get());
  const IMAGE_NT_HEADERS* nt = LoadedHeaders(probe.module.get());
  int module_queries = 0;
  std::vector<DWORD> module_query_flags;
  std::vector<bool> address_inside_probe;
  ScopedImportHook<&::GetModuleHandleExW> hook(probe.module.get(), [&](DWORD flags, LPCWSTR name, HMODULE* module) {
    ++module_queries;
    module_query_flags.push_back(flags);
    // With the from-address flag the "name" parameter carries an address, not text, so it must not
    // be read as a string.
    const auto* address = reinterpret_cast<const BYTE*>(name);
    address_inside_probe.push_back(nt != nullptr && address >= base && address < base + nt->OptionalHeader.SizeOfImage);
    if (module_queries == 1) {
      if (module) *module = nullptr;
      ::SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    return hook.original()(flags, name, module);
  });
  ASSERT_TRUE(hook.installed());

  // The file is in place before the first call, so the first false answer can come only from the
  // failed module query.
  const std::wstring viewer = PlacePhotoViewer(folder.path());
  EXPECT_FALSE(probe.IsPhotoViewerInstallation()) << "own module not obtainable: not an installation";
  EXPECT_TRUE(probe.IsPhotoViewerInstallation()) << "tried again on the next call";
  EXPECT_EQ(2, module_queries);
  ASSERT_TRUE(::DeleteFileW(viewer.c_str()));
  EXPECT_FALSE(probe.IsPhotoViewerInstallation());
  PlacePhotoViewer(folder.path());
  EXPECT_TRUE(probe.IsPhotoViewerInstallation());
  EXPECT_EQ(2, module_queries) << "the path is kept once worked out";

  const DWORD from_address_unchanged_refcount =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // The flags are 4 and 2. The unchanged-refcount flag means the query adds no reference to the
  // module, so there is nothing to release afterwards.
  ASSERT_EQ(6u, from_address_unchanged_refcount);
  EXPECT_EQ(std::vector<DWORD>(2, 6u), module_query_flags);
  // Both queries must pass an address inside the probe's own image. An address elsewhere would
  // name another module and so another folder.
  EXPECT_EQ(std::vector<bool>(2, true), address_inside_probe);
}

TEST(ReadDumpPolicyFor, LooksForThePhotoViewerInTheFolderItIsGiven) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"fulldump", L"1"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kPhotoViewerKey, L"fulldump", L"0"));
  ScratchDir beside_viewer(L"viewer");
  ScratchDir elsewhere(L"plain");
  const std::wstring viewer = PlacePhotoViewer(beside_viewer.path());

  const DumpPolicy with_viewer = ReadDumpPolicyFor(beside_viewer.path());
  EXPECT_TRUE(with_viewer.photo_viewer);
  EXPECT_EQ(viewer, with_viewer.photo_viewer_path);
  EXPECT_EQ(PolicyValue::State::kRead, with_viewer.photo_viewer_full_dump.state);
  EXPECT_EQ(L"0", with_viewer.photo_viewer_full_dump.text);
  EXPECT_FALSE(with_viewer.full) << "beside the viewer its own value decides";

  const DumpPolicy without_viewer = ReadDumpPolicyFor(elsewhere.path());
  EXPECT_FALSE(without_viewer.photo_viewer);
  EXPECT_EQ(PolicyValue::State::kNoKey, without_viewer.photo_viewer_full_dump.state);
  EXPECT_TRUE(without_viewer.full);

  EXPECT_FALSE(ReadDumpPolicyFor(L"").photo_viewer) << "no folder, no viewer";
}

// ---------------------------------------------------------------------------
// GetRefProportion (read once per process: one case per process)

struct ProportionCase {
  const char* name;
  bool set;
  DWORD type;
  std::vector<BYTE> bytes;
  int expected;
  bool default_taken = false;  // set, but giving no number from 0 to 10: the module took 3
};

void PrintTo(const ProportionCase& c, std::ostream* os) { *os << c.name; }

class RefProportionValue : public testing::TestWithParam<ProportionCase> {};

TEST_P(RefProportionValue, IsTheLeadingDecimalNumberWhenItLiesFromZeroToTenElseThree) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const ProportionCase& c = GetParam();
  if (c.set) {
    ASSERT_EQ(ERROR_SUCCESS, SetBytes(sandbox.user(), kSuiteKey, L"refproportion", c.type, c.bytes));
  }
  EXPECT_EQ(c.expected, GetRefProportion());
  EXPECT_EQ(c.expected, GetRefProportion());
  const DumpPolicy policy = ReadDumpPolicy();
  EXPECT_EQ(c.expected, policy.proportion) << "what a diagnostic is told is what the module decided";
  EXPECT_EQ(c.default_taken, policy.proportion_default_taken);
}

ProportionCase Text(const char* name, const wchar_t* text, int expected, bool default_taken = false) {
  return ProportionCase{name, true, REG_SZ, TextBytes(text), expected, default_taken};
}

const DWORD kDwordSeven = 7;
const DWORD kDwordDigitSeven = 0x37;  // bytes 37 00 00 00: the text "7"

INSTANTIATE_TEST_SUITE_P(
    Texts, RefProportionValue,
    testing::Values(Text("zero", L"0", 0), Text("ten", L"10", 10), Text("five", L"5", 5),
                    Text("eleven", L"11", 3, true), Text("minus_one", L"-1", 3, true), Text("minus_zero", L"-0", 0),
                    Text("plus_seven", L"+7", 7), Text("blanks_before", L"  7", 7),
                    Text("tab_and_blank_before", L"\t 4", 4), Text("seven_then_letters", L"7abc", 7),
                    Text("eight_point_nine", L"8.9", 8), Text("leading_zeros", L"007", 7),
                    Text("blank_between_sign_and_digits", L"- 5", 3, true), Text("two_signs", L"+-5", 3, true),
                    Text("letters_only", L"abc", 3, true), Text("empty", L"", 3, true),
                    Text("blank_only", L" ", 3, true), Text("large", L"99999999999", 3, true),
                    Text("wraps_to_one_in_32_bits", L"4294967297", 3, true),
                    Text("most_negative", L"-2147483648", 3, true), ProportionCase{"missing", false, REG_SZ, {}, 3},
                    ProportionCase{"dword_seven_is_no_digit", true, REG_DWORD, Bytes(&kDwordSeven, 4), 3, true},
                    ProportionCase{"dword_whose_bytes_spell_seven", true, REG_DWORD, Bytes(&kDwordDigitSeven, 4), 7}),
    [](const testing::TestParamInfo<ProportionCase>& info) { return std::string(info.param.name); });

TEST(GetRefProportion, ReadsTheValueOnce) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", L"5"));
  EXPECT_EQ(5, GetRefProportion());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", L"8"));
  EXPECT_EQ(5, GetRefProportion());
}

// ---------------------------------------------------------------------------
// ShouldAddReferencedMemory and its generator. The oracle is the C runtime's
// own rand(), seeded with srand().

TEST(ReferencedMemoryOracle, IsTheClassicRuntimeGenerator) {
  std::srand(1);
  std::vector<int> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(std::rand());
  EXPECT_EQ((std::vector<int>{41, 18467, 6334, 26500, 19169}), draws);
}

// FILETIME counts steps of 100 nanoseconds from the start of 1601, and this is the count at the
// start of 1970.
constexpr unsigned long long kUnixEpochAsFileTime = 116444736000000000ULL;

// One second is 10,000,000 units, so a fraction of 9999999 is the last instant before the next
// second. The casts split the 64-bit sum into its low and high halves.
FILETIME FileTimeOf(unsigned long long unix_seconds, unsigned long long hundred_nanoseconds = 0) {
  const unsigned long long units = kUnixEpochAsFileTime + unix_seconds * 10000000ULL + hundred_nanoseconds;
  FILETIME time = {};
  time.dwLowDateTime = static_cast<DWORD>(units);
  time.dwHighDateTime = static_cast<DWORD>(units >> 32);
  return time;
}

// The calendar clock as `module`'s policy code reads it while in scope: a
// fixed instant, and the number of readings.
class FixedClock {
 public:
  // Install it after the probe is loaded and before its first draw, since that draw reads the
  // clock. Reading once and then switching to another second makes a repeated seeding visible in
  // the draws as well as in the count.
  FixedClock(HMODULE module, FILETIME now)
      : now_(now), hook_(module, [this](LPFILETIME time) {
          ++readings_;
          *time = now_;
          // Any later reading would see another second: a generator seeded
          // again would leave the oracle's sequence.
          now_ = FileTimeOf(1000000007);
        }) {}
  // The hook's lambda holds `this`, so a copied or moved clock would leave it updating the old
  // object.
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  bool installed() const { return hook_.installed(); }
  int readings() const { return readings_; }

 private:
  FILETIME now_;
  int readings_ = 0;
  // Declared last, so `now_` and `readings_` are ready before the hook is installed, and the hook
  // is removed before they go away.
  ScopedImportHook<&::GetSystemTimeAsFileTime> hook_;
};

// Each call moves the probe's generator on, and the first one on a new copy also seeds it. Two
// sequences can be compared only if both start from an instance that has not drawn yet.
std::vector<bool> Draws(const PolicyProbe& probe, int count) {
  std::vector<bool> draws;
  for (int i = 0; i < count; ++i) draws.push_back(probe.ShouldAddReferencedMemory());
  return draws;
}

// A dump gets referenced memory when its digit is below the proportion. Seed 1 draws 41, 18467,
// 6334, 26500 and 19169, with last digits 1, 7, 4, 0 and 9; a proportion of 3 gives yes, no, no,
// yes, no.
std::vector<bool> Expected(const std::vector<int>& digits, int proportion) {
  std::vector<bool> expected;
  for (int digit : digits) expected.push_back(digit < proportion);
  return expected;
}

struct SeedCase {
  const char* label;
  FILETIME now;
  // The low 32 bits of the whole seconds in `now`: 0x100000000 + 5 seconds gives 5.
  unsigned seed;
};

TEST(ShouldAddReferencedMemory, DrawsTheRuntimeSequenceSeededWithWholeSecondsTruncatedToThirtyTwoBits) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  constexpr int kDraws = 16;
  const SeedCase cases[] = {
      {"one second after the epoch", FileTimeOf(1), 1},
      {"the fraction of a second is dropped", FileTimeOf(1710000000, 9999999), 1710000000u},
      {"seconds beyond 32 bits keep their low bits", FileTimeOf(0x100000000ULL + 5), 5},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each proportion needs a freshly loaded instance; together they tell
    // every draw's last decimal digit: it is the number of proportions from
    // 1 to 10 that do not add referenced memory.
    std::vector<int> digits(kDraws, 0);
    for (int proportion = 0; proportion <= 10; ++proportion) {
      ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", std::to_wstring(proportion)));
      ScratchDir folder(L"probe");
      PolicyProbe probe(folder.path());
      ASSERT_TRUE(probe.ok());
      FixedClock clock(probe.module.get(), c.now);
      ASSERT_TRUE(clock.installed());
      const std::vector<bool> draws = Draws(probe, kDraws);
      EXPECT_EQ(1, clock.readings()) << "seeded once, on the first draw";
      EXPECT_EQ(proportion, probe.GetRefProportion());
      if (proportion == 0) {
        EXPECT_EQ(std::vector<bool>(kDraws, false), draws) << "0 never adds";
      }
      if (proportion == 10) {
        EXPECT_EQ(std::vector<bool>(kDraws, true), draws) << "10 always adds";
      }
      for (int i = 0; proportion > 0 && i < kDraws; ++i) digits[i] += draws[i] ? 0 : 1;
    }
    EXPECT_EQ(CrtDigits(c.seed, kDraws), digits);
  }
}

TEST(ShouldAddReferencedMemory, TwoFreshInstancesSeededInTheSameSecondDrawAlike) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", L"5"));
  constexpr int kDraws = 24;
  constexpr unsigned long long kSecond = 1700000000;
  // The oracle tells the next second's sequence apart, so the comparison
  // below can fail.
  ASSERT_NE(Expected(CrtDigits(kSecond, kDraws), 5), Expected(CrtDigits(kSecond + 1, kDraws), 5));

  const FILETIME instants[] = {FileTimeOf(kSecond, 1000000), FileTimeOf(kSecond, 9000000), FileTimeOf(kSecond + 1, 0)};
  std::vector<std::vector<bool>> sequences;
  for (const FILETIME& instant : instants) {
    ScratchDir folder(L"probe");
    PolicyProbe probe(folder.path());
    ASSERT_TRUE(probe.ok());
    FixedClock clock(probe.module.get(), instant);
    ASSERT_TRUE(clock.installed());
    sequences.push_back(Draws(probe, kDraws));
  }
  EXPECT_EQ(sequences[0], sequences[1]);
  EXPECT_EQ(Expected(CrtDigits(kSecond, kDraws), 5), sequences[0]);
  EXPECT_EQ(Expected(CrtDigits(kSecond + 1, kDraws), 5), sequences[2]);
}

// Does the reverse of `FileTimeOf`: joins the two halves, removes the 1970 offset and drops the
// fraction by integer division.
unsigned long long UnixSecondsNow() {
  FILETIME now = {};
  ::GetSystemTimeAsFileTime(&now);
  const unsigned long long units = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (units - kUnixEpochAsFileTime) / 10000000ULL;
}

TEST(ShouldAddReferencedMemory, IsSeededFromTheRealCalendarClock) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kSuiteKey, L"refproportion", L"5"));
  constexpr int kDraws = 32;
  const unsigned long long before = UnixSecondsNow();
  std::vector<bool> draws;
  for (int i = 0; i < kDraws; ++i) draws.push_back(ShouldAddReferencedMemory());
  const unsigned long long after = UnixSecondsNow();
  bool matched = false;
  for (unsigned long long second = before; second <= after && !matched; ++second) {
    matched = Expected(CrtDigits(static_cast<unsigned>(second), kDraws), 5) == draws;
  }
  EXPECT_TRUE(matched) << "the draws follow the runtime generator seeded with a second from " << before << " to "
                       << after;
}

// Runs on the test program's own instance, so neither the proportion nor the generator may have
// been used earlier in the process. The clock is fixed before the first draw, which makes the seed
// 1 and the expected sequence known.
TEST(ShouldAddReferencedMemory, UsesTheDefaultShareOfThreeWhenNothingIsSet) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  FixedClock clock(ThisModule(), FileTimeOf(1));
  ASSERT_TRUE(clock.installed());
  std::vector<bool> draws;
  for (int i = 0; i < 20; ++i) draws.push_back(ShouldAddReferencedMemory());
  EXPECT_EQ(Expected(CrtDigits(1, 20), 3), draws);
}

}  // namespace
}  // namespace lumora::test
