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
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "host_play/output_line.h"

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
// flags of each (kPlainLoad for LoadLibraryW); `g_fail_loads` makes each
// attempt fail as a missing file would, otherwise the real loader answers.
constexpr DWORD kPlainLoad = 0xFFFFFFFF;
std::vector<std::wstring> g_loaded_paths;
std::vector<DWORD> g_load_flags;
bool g_fail_loads = false;

HMODULE WINAPI RecordingLoadLibraryW(LPCWSTR path) {
  g_loaded_paths.push_back(path != nullptr ? path : L"<null>");
  g_load_flags.push_back(kPlainLoad);
  if (g_fail_loads) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<decltype(&RecordingLoadLibraryW)>(ExportOf("kernel32.dll", "LoadLibraryW"))(path);
}

HMODULE WINAPI RecordingLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  g_loaded_paths.push_back(path != nullptr ? path : L"<null>");
  g_load_flags.push_back(flags);
  if (g_fail_loads) {
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<decltype(&RecordingLoadLibraryExW)>(ExportOf("kernel32.dll", "LoadLibraryExW"))(path, file,
                                                                                                          flags);
}

// Both load entries recorded while in scope. Either may be missing from the
// import table when the library calls only the other; the recorded calls
// then show it.
class LoadHooks {
 public:
  LoadHooks()
      : plain_(ThisModule(), "kernel32.dll", "LoadLibraryW", &RecordingLoadLibraryW),
        extended_(ThisModule(), "kernel32.dll", "LoadLibraryExW", &RecordingLoadLibraryExW) {
    g_loaded_paths.clear();
    g_load_flags.clear();
  }
  LoadHooks(const LoadHooks&) = delete;
  LoadHooks& operator=(const LoadHooks&) = delete;
  bool installed() const { return plain_.installed() || extended_.installed(); }

 private:
  ScopedImportHook plain_;
  ScopedImportHook extended_;
};

TEST(GetFileVersionString, LoadsVersionDllOnceFromTheSystemDirectoryByFullPath) {
  const std::wstring expected_path = VersionDllPath();
  {
    LoadHooks hooks;
    ASSERT_TRUE(hooks.installed());
    EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(L"65535.0.0.0", GetFileVersionString(BinPath(kWidest)));
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kPlain)));
  }
  ASSERT_EQ(1u, g_loaded_paths.size());
  EXPECT_EQ(expected_path, g_loaded_paths[0]);
  // Its own imports from its folder or the system directory only, never
  // from the current directory or PATH.
  EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32), g_load_flags[0]);

  const VersionLibrary& library = GetVersionLibrary();
  ASSERT_NE(nullptr, library.module.get());
  wchar_t file[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetModuleFileNameW(library.module.get(), file, MAX_PATH));
  EXPECT_TRUE(IsSameFile(expected_path, file)) << host_play::Narrow(file);
}

TEST(GetFileVersionString, RetriesAFailedLoadOnTheNextCall) {
  const std::wstring expected_path = VersionDllPath();
  g_fail_loads = true;
  {
    LoadHooks hooks;
    ASSERT_TRUE(hooks.installed());
    // Each function still missing asks for the module again: the size
    // query and the read, each time (the read fails, so the query of the
    // root block is never reached).
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(2u, g_loaded_paths.size());
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
    EXPECT_EQ(4u, g_loaded_paths.size());
  }
  g_fail_loads = false;
  for (const std::wstring& path : g_loaded_paths) EXPECT_EQ(expected_path, path);
  const VersionLibrary& library = GetVersionLibrary();
  EXPECT_EQ(nullptr, library.module.get());
  EXPECT_EQ(nullptr, library.get_file_version_info_size);
  EXPECT_EQ(nullptr, library.get_file_version_info);
  EXPECT_EQ(nullptr, library.ver_query_value);

  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  EXPECT_NE(nullptr, library.module.get());
}

DWORD g_wow64_calls = 0;

UINT WINAPI DeniedGetSystemWow64DirectoryW(LPWSTR, UINT) {
  ++g_wow64_calls;
  ::SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}

TEST(GetFileVersionString, NoSystemDirectoryMeansNothingIsLoaded) {
  {
    ScopedImportHook denied(ThisModule(), "kernel32.dll", "GetSystemWow64DirectoryW", &DeniedGetSystemWow64DirectoryW);
    LoadHooks loads;
    ASSERT_TRUE(denied.installed());
    ASSERT_TRUE(loads.installed());
    EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
  }
  EXPECT_NE(0u, g_wow64_calls);
  EXPECT_TRUE(g_loaded_paths.empty());
  EXPECT_EQ(nullptr, GetVersionLibrary().module.get());
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
}

// Names looked up through GetProcAddress, in order; `g_hidden_export` is
// answered as missing, everything else by the real GetProcAddress.
struct Lookup {
  HMODULE module;
  std::string name;
};
std::vector<Lookup> g_lookups;
const char* g_hidden_export = nullptr;
// Taken before the hook goes in: looking it up through the hook would recurse.
FARPROC(WINAPI* g_real_get_proc_address)(HMODULE, LPCSTR) = nullptr;

FARPROC WINAPI RecordingGetProcAddress(HMODULE module, LPCSTR name) {
  const bool by_name = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
  g_lookups.push_back({module, by_name ? name : "#ordinal"});
  if (by_name && g_hidden_export != nullptr && std::strcmp(name, g_hidden_export) == 0) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return g_real_get_proc_address(module, name);
}

void PrepareLookups(const char* hidden_export) {
  g_lookups.clear();
  g_hidden_export = hidden_export;
  g_real_get_proc_address =
      reinterpret_cast<decltype(g_real_get_proc_address)>(ExportOf("kernel32.dll", "GetProcAddress"));
}

// The lookups of version.dll's three functions among everything recorded.
std::vector<std::string> VersionLookups(HMODULE expected_module) {
  std::vector<std::string> names;
  for (const Lookup& lookup : g_lookups) {
    if (lookup.name == "GetFileVersionInfoSizeW" || lookup.name == "GetFileVersionInfoW" ||
        lookup.name == "VerQueryValueW") {
      EXPECT_EQ(expected_module, lookup.module) << lookup.name;
      names.push_back(lookup.name);
    }
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(GetFileVersionString, LooksUpEachFunctionOnceWhenFirstNeeded) {
  ScratchDir scratch(L"version");
  PrepareLookups(nullptr);
  ScopedImportHook hook(ThisModule(), "kernel32.dll", "GetProcAddress", &RecordingGetProcAddress);
  ASSERT_TRUE(hook.installed());

  // Reading a file that does not exist fails at the read, so the query of
  // the root block is not looked up yet.
  EXPECT_EQ(L"", GetFileVersionString(scratch.Join(L"missing.exe")));
  HMODULE version = GetVersionLibrary().module.get();
  ASSERT_NE(nullptr, version);
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW"}), VersionLookups(version));

  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"}), VersionLookups(version));

  EXPECT_EQ(L"65535.0.0.0", GetFileVersionString(BinPath(kWidest)));
  EXPECT_EQ(L"", GetFileVersionString(BinPath(kPlain)));
  EXPECT_EQ((Names{"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"}), VersionLookups(version));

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
  PrepareLookups(c.hidden);
  ScopedImportHook hook(ThisModule(), "kernel32.dll", "GetProcAddress", &RecordingGetProcAddress);
  ASSERT_TRUE(hook.installed());

  EXPECT_EQ(L"", GetFileVersionString(BinPath(kVersioned)));
  HMODULE version = GetVersionLibrary().module.get();
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(c.looked_up_while_missing, VersionLookups(version));

  // Once the export is there, only what is still missing is looked up.
  g_lookups.clear();
  g_hidden_export = nullptr;
  EXPECT_EQ(L"11.1.0.9999", GetFileVersionString(BinPath(kVersioned)));
  Names resolved_later = {c.hidden};
  if (std::strcmp(c.hidden, "VerQueryValueW") != 0) resolved_later.push_back("VerQueryValueW");
  EXPECT_EQ(resolved_later, VersionLookups(version));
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
std::vector<Block> g_allocated;
std::vector<void*> g_released;

LPVOID WINAPI RecordingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  void* memory =
      reinterpret_cast<decltype(&RecordingHeapAlloc)>(ExportOf("kernel32.dll", "HeapAlloc"))(heap, flags, size);
  g_allocated.push_back({memory, size});
  return memory;
}

BOOL WINAPI RecordingHeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  g_released.push_back(memory);
  return reinterpret_cast<decltype(&RecordingHeapFree)>(ExportOf("kernel32.dll", "HeapFree"))(heap, flags, memory);
}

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
    g_allocated.clear();
    g_released.clear();
    const size_t handles_before = CountOwnHandles();
    {
      ScopedImportHook alloc(ThisModule(), "kernel32.dll", "HeapAlloc", &RecordingHeapAlloc);
      ScopedImportHook release(ThisModule(), "kernel32.dll", "HeapFree", &RecordingHeapFree);
      ASSERT_TRUE(alloc.installed());
      ASSERT_TRUE(release.installed());
      GetFileVersionString(path);
    }
    EXPECT_EQ(handles_before, CountOwnHandles()) << host_play::Narrow(path);
    ASSERT_EQ(1u, g_allocated.size()) << host_play::Narrow(path);
    EXPECT_EQ(static_cast<SIZE_T>(resource_size), g_allocated[0].size) << host_play::Narrow(path);
    ASSERT_EQ(1u, g_released.size()) << host_play::Narrow(path);
    EXPECT_EQ(g_allocated[0].memory, g_released[0]) << host_play::Narrow(path);
  }
}

// Every FreeLibrary call made while the hook is in place.
std::vector<HMODULE> g_freed;

BOOL WINAPI RecordingFreeLibrary(HMODULE module) {
  g_freed.push_back(module);
  return reinterpret_cast<decltype(&RecordingFreeLibrary)>(ExportOf("kernel32.dll", "FreeLibrary"))(module);
}

TEST(LoadVersionModule, LoadsOnceAndTheRecordFreesItOnce) {
  const std::wstring expected_path = VersionDllPath();
  g_freed.clear();
  {
    LoadHooks loads;
    ScopedImportHook frees(ThisModule(), "kernel32.dll", "FreeLibrary", &RecordingFreeLibrary);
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
      EXPECT_TRUE(g_freed.empty());
    }
    ASSERT_EQ(1u, g_freed.size());
    EXPECT_EQ(module, g_freed[0]);
    { VersionLibrary never_loaded; }
    EXPECT_EQ(1u, g_freed.size()) << "a record without a module freed something";
  }
  ASSERT_EQ(1u, g_loaded_paths.size());
  EXPECT_EQ(expected_path, g_loaded_paths[0]);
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
