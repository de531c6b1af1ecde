// The file version of real files, through version.dll loaded at run time by
// full path, with each of its functions looked up once and only when needed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/system_library.h"
#include "common/text.h"
#include "install/file_version.h"
#include "install/install_internal.h"
#include "host_play/output_line.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

constexpr const wchar_t* kVersioned = L"versioned_probe.dll";    // file 11.1.0.9999, product 6.0.3.17
constexpr const wchar_t* kWidest = L"widest_version_probe.dll";  // file 65535.0.0.0, product 1.2.3.4
constexpr const wchar_t* kPlain = L"plain_probe.dll";            // no resources at all

// Under Wine, version.dll may already be in the process before the library
// asks for it (importing shlwapi is enough to bring it in), so the
// tests follow the library's own LoadLibraryW and FreeLibrary calls rather
// than the module's presence.

std::wstring VersionDllPath() { return QuerySystemLibraryDirectory() + L"\\version.dll"; }

TEST(GetFileVersionString, AnswersTheFixedFileVersionOfRealFiles) {
  ScratchDir scratch(L"version");
  const std::wstring text_file = scratch.Join(L"notes.txt");
  ASSERT_TRUE(WriteTextFile(text_file, "not a module\r\n"));

  const struct {
    const char* label;
    std::wstring path;
    const wchar_t* expected;
  } cases[] = {
      {"file version, not the product version", BinPath(kVersioned), L"11.1.0.9999"},
      {"largest first number, zeros elsewhere", BinPath(kWidest), L"65535.0.0.0"},
      {"a module without a version resource", BinPath(kPlain), L""},
      {"a file that is no module", text_file, L""},
      {"a path that does not exist", scratch.Join(L"missing.exe"), L""},
      {"a folder", scratch.path(), L""},
      {"an empty path", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(c.expected), GetFileVersionString(c.path)) << c.label;
  }
  // A file read after failures reads as well as a first one.
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
}

// Every path LoadLibraryW or LoadLibraryExW is asked for, with the search
// flags of each (kPlainLoad for LoadLibraryW); `fail` makes each attempt
// fail as a missing file would, otherwise the real loader answers.
constexpr DWORD kPlainLoad = 0xFFFFFFFF;
struct LoadLog {
  std::vector<std::wstring> paths;
  std::vector<DWORD> flags;
  bool fail = false;
};

// Both load entries recorded into `log` while in scope. Either may be
// missing from the import table when the library calls only the other; the
// recorded calls then show it.
class LoadHooks {
 public:
  explicit LoadHooks(LoadLog& log)
      : log_(log),
        plain_(ThisModule(),
               [this](LPCWSTR path) { return Record(path, kPlainLoad) ? plain_.original()(path) : nullptr; }),
        extended_(ThisModule(), [this](LPCWSTR path, HANDLE file, DWORD flags) {
          return Record(path, flags) ? extended_.original()(path, file, flags) : nullptr;
        }) {}
  LoadHooks(const LoadHooks&) = delete;
  LoadHooks& operator=(const LoadHooks&) = delete;
  bool installed() const { return plain_.installed() || extended_.installed(); }

 private:
  // False when the load is to fail.
  bool Record(LPCWSTR path, DWORD flags) {
    log_.paths.push_back(path != nullptr ? path : L"<null>");
    log_.flags.push_back(flags);
    if (!log_.fail) return true;
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }

  LoadLog& log_;
  ScopedImportHook<&::LoadLibraryW> plain_;
  ScopedImportHook<&::LoadLibraryExW> extended_;
};

TEST(GetFileVersionString, LoadsVersionDllOnceFromTheSystemDirectoryByFullPath) {
  const std::wstring expected_path = VersionDllPath();
  LoadLog log;
  {
    LoadHooks hooks(log);
    ASSERT_TRUE(hooks.installed());
    EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(L"65535.0.0.0", GetFileVersionString(BinPath(kWidest)));
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kPlain)));
  }
  ASSERT_EQ(1u, log.paths.size());
  EXPECT_EQ(expected_path, log.paths[0]);
  // Its own imports from its folder or the system directory only, never
  // from the current directory or PATH.
  EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32), log.flags[0]);

  const VersionLibrary& library = GetVersionLibrary();
  ASSERT_NE(nullptr, library.module.get());
  wchar_t file[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetModuleFileNameW(library.module.get(), file, MAX_PATH));
  EXPECT_TRUE(IsSameFile(expected_path, file)) << host_play::Narrow(file);
}

TEST(GetFileVersionString, RetriesAFailedLoadOnTheNextCall) {
  const std::wstring expected_path = VersionDllPath();
  LoadLog log;
  log.fail = true;
  {
    LoadHooks hooks(log);
    ASSERT_TRUE(hooks.installed());
    // Each function still missing asks for the module again: the size
    // query and the read, each time (the read fails, so the query of the
    // root block is never reached).
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(2u, log.paths.size());
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(4u, log.paths.size());
  }
  for (const std::wstring& path : log.paths) EXPECT_EQ(expected_path, path);
  const VersionLibrary& library = GetVersionLibrary();
  EXPECT_EQ(nullptr, library.module.get());
  EXPECT_EQ(nullptr, library.get_file_version_info_size);
  EXPECT_EQ(nullptr, library.get_file_version_info);
  EXPECT_EQ(nullptr, library.ver_query_value);

  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  EXPECT_NE(nullptr, library.module.get());
}

TEST(GetFileVersionString, NoSystemDirectoryMeansNothingIsLoaded) {
  DWORD wow64_calls = 0;
  LoadLog log;
  {
    ScopedImportHook<&::GetSystemWow64DirectoryW> denied(ThisModule(), [&](LPWSTR, UINT) -> UINT {
      ++wow64_calls;
      ::SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    });
    LoadHooks loads(log);
    ASSERT_TRUE(denied.installed());
    ASSERT_TRUE(loads.installed());
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
  }
  EXPECT_NE(0u, wow64_calls);
  EXPECT_TRUE(log.paths.empty());
  EXPECT_EQ(nullptr, GetVersionLibrary().module.get());
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
}

// Names looked up through GetProcAddress while in scope, in order; the
// hidden export is answered as missing, everything else by the real
// GetProcAddress.
struct Lookup {
  HMODULE module;
  std::string name;
};

class LookupRecorder {
 public:
  explicit LookupRecorder(const char* hidden_export)
      : hidden_export_(hidden_export), hook_(ThisModule(), [this](HMODULE module, LPCSTR name) -> FARPROC {
          const bool by_name = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
          lookups_.push_back({module, by_name ? name : "#ordinal"});
          if (by_name && hidden_export_ != nullptr && std::strcmp(name, hidden_export_) == 0) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
          }
          return hook_.original()(module, name);
        }) {}
  LookupRecorder(const LookupRecorder&) = delete;
  LookupRecorder& operator=(const LookupRecorder&) = delete;

  bool installed() const { return hook_.installed(); }
  // Forgets what was looked up and hides nothing from now on.
  void StartOver() {
    lookups_.clear();
    hidden_export_ = nullptr;
  }

  // The lookups of version.dll's three functions among everything recorded.
  std::vector<std::string> VersionLookups(HMODULE expected_module) const {
    std::vector<std::string> names;
    for (const Lookup& lookup : lookups_) {
      if (lookup.name == "GetFileVersionInfoSizeW" || lookup.name == "GetFileVersionInfoW" ||
          lookup.name == "VerQueryValueW") {
        EXPECT_EQ(expected_module, lookup.module) << lookup.name;
        names.push_back(lookup.name);
      }
    }
    return names;
  }

 private:
  const char* hidden_export_;
  std::vector<Lookup> lookups_;
  ScopedImportHook<&::GetProcAddress> hook_;
};

using Names = std::vector<std::string>;

TEST(GetFileVersionString, LooksUpEachFunctionOnceWhenFirstNeeded) {
  ScratchDir scratch(L"version");
  LookupRecorder hook(nullptr);
  ASSERT_TRUE(hook.installed());

  // Reading a file that does not exist fails at the read, so the query of
  // the root block is not looked up yet.
  EXPECT_EQ(L"", GetFileVersionString(scratch.Join(L"missing.exe")));
  HMODULE version = GetVersionLibrary().module.get();
  ASSERT_NE(nullptr, version);
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW"}), hook.VersionLookups(version));

  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"}), hook.VersionLookups(version));

  EXPECT_EQ(L"65535.0.0.0", GetFileVersionString(BinPath(kWidest)));
  EXPECT_EQ(L"", GetFileVersionString(BinPath(kPlain)));
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"}), hook.VersionLookups(version));

  const VersionLibrary& library = GetVersionLibrary();
  EXPECT_EQ(version, library.module.get());
  EXPECT_EQ(ExportOf("version.dll", "GetFileVersionInfoSizeW"),
            reinterpret_cast<void*>(library.get_file_version_info_size));
  EXPECT_EQ(ExportOf("version.dll", "GetFileVersionInfoW"), reinterpret_cast<void*>(library.get_file_version_info));
  EXPECT_EQ(ExportOf("version.dll", "VerQueryValueW"), reinterpret_cast<void*>(library.ver_query_value));
}

struct MissingExportCase {
  const char* hidden;
  Names looked_up_while_missing;  // on the call that meets the gap
};

void PrintTo(const MissingExportCase& c, std::ostream* os) { *os << c.hidden << " missing"; }

// One process per instance, so each starts with nothing looked up.
class MissingExport : public testing::TestWithParam<MissingExportCase> {};

TEST_P(MissingExport, GivesEmptyAndIsLookedUpAgainOnTheNextCall) {
  const MissingExportCase& c = GetParam();
  LookupRecorder hook(c.hidden);
  ASSERT_TRUE(hook.installed());

  EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
  HMODULE version = GetVersionLibrary().module.get();
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(c.looked_up_while_missing, hook.VersionLookups(version));

  // Once the export is there, only what is still missing is looked up.
  hook.StartOver();
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  Names resolved_later = {c.hidden};
  if (std::strcmp(c.hidden, "VerQueryValueW") != 0) resolved_later.push_back("VerQueryValueW");
  EXPECT_EQ(resolved_later, hook.VersionLookups(version));
  EXPECT_EQ(version, GetVersionLibrary().module.get());
}

INSTANTIATE_TEST_SUITE_P(
    Exports, MissingExport,
    testing::Values(
        // Without a size nothing could be read, so the root block is never
        // queried, even though the read itself answers TRUE for no room.
        MissingExportCase{"GetFileVersionInfoSizeW", {"GetFileVersionInfoSizeW", "GetFileVersionInfoW"}},
        MissingExportCase{"GetFileVersionInfoW", {"GetFileVersionInfoSizeW", "GetFileVersionInfoW"}},
        MissingExportCase{"VerQueryValueW", {"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"}}),
    [](const testing::TestParamInfo<MissingExportCase>& info) { return std::string(info.param.hidden); });

// Heap blocks taken and given back by the code under test.
struct Block {
  void* memory;
  SIZE_T size;
};
TEST(GetFileVersionString, GivesBackItsBufferAndHandlesOnEveryPath) {
  ScratchDir scratch(L"version");
  const std::wstring text_file = scratch.Join(L"notes.txt");
  ASSERT_TRUE(WriteTextFile(text_file, "not a module\r\n"));
  // Loading version.dll is the one thing meant to outlive a call.
  ASSERT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  const VersionLibrary& library = GetVersionLibrary();
  ASSERT_NE(nullptr, library.get_file_version_info_size);

  const std::wstring paths[] = {BinPath(kVersioned), BinPath(kWidest), BinPath(kPlain), text_file,
                                scratch.Join(L"missing.exe")};
  for (const std::wstring& path : paths) {
    DWORD ignored = 0;
    const DWORD resource_size = library.get_file_version_info_size(path.c_str(), &ignored);
    std::vector<Block> allocated;
    std::vector<void*> released;
    const size_t handles_before = CountOwnHandles();
    {
      ScopedImportHook<&::HeapAlloc> alloc(ThisModule(), [&](HANDLE heap, DWORD flags, SIZE_T size) {
        void* memory = alloc.original()(heap, flags, size);
        allocated.push_back({memory, size});
        return memory;
      });
      ScopedImportHook<&::HeapFree> release(ThisModule(), [&](HANDLE heap, DWORD flags, LPVOID memory) {
        released.push_back(memory);
        return release.original()(heap, flags, memory);
      });
      ASSERT_TRUE(alloc.installed());
      ASSERT_TRUE(release.installed());
      GetFileVersionString(path);
    }
    EXPECT_EQ(handles_before, CountOwnHandles()) << host_play::Narrow(path);
    ASSERT_EQ(1u, allocated.size()) << host_play::Narrow(path);
    EXPECT_EQ(static_cast<SIZE_T>(resource_size), allocated[0].size) << host_play::Narrow(path);
    ASSERT_EQ(1u, released.size()) << host_play::Narrow(path);
    EXPECT_EQ(allocated[0].memory, released[0]) << host_play::Narrow(path);
  }
}

TEST(LoadVersionModule, LoadsOnceAndTheRecordFreesItOnce) {
  const std::wstring expected_path = VersionDllPath();
  LoadLog log;
  std::vector<HMODULE> freed;  // every FreeLibrary call made while the hook is in place
  {
    LoadHooks loads(log);
    ScopedImportHook<&::FreeLibrary> frees(ThisModule(), [&](HMODULE module) {
      freed.push_back(module);
      return frees.original()(module);
    });
    ASSERT_TRUE(loads.installed());
    ASSERT_TRUE(frees.installed());
    HMODULE module = nullptr;
    {
      VersionLibrary library;
      EXPECT_EQ(nullptr, library.module.get());
      EXPECT_EQ(nullptr, library.ver_query_value);
      EXPECT_EQ(nullptr, library.get_file_version_info);
      EXPECT_EQ(nullptr, library.get_file_version_info_size);
      module = LoadVersionModule(library);
      ASSERT_NE(nullptr, module);
      EXPECT_EQ(module, library.module.get());
      EXPECT_EQ(module, LoadVersionModule(library));
      EXPECT_EQ(module, ::GetModuleHandleW(expected_path.c_str()));
      EXPECT_TRUE(freed.empty());
    }
    ASSERT_EQ(1u, freed.size());
    EXPECT_EQ(module, freed[0]);
    { VersionLibrary never_loaded; }
    EXPECT_EQ(1u, freed.size()) << "a record without a module freed something";
  }
  ASSERT_EQ(1u, log.paths.size());
  EXPECT_EQ(expected_path, log.paths[0]);
}

TEST(GetVersionLibrary, IsOneRecordForTheWholeProcess) {
  VersionLibrary& first = GetVersionLibrary();
  EXPECT_EQ(nullptr, first.module.get());
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  EXPECT_EQ(&first, &GetVersionLibrary());
  EXPECT_NE(nullptr, first.module.get());
  EXPECT_EQ(first.module.get(), LoadVersionModule(first));
}

}  // namespace
}  // namespace lumora::test
