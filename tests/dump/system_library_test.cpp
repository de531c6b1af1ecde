// Where system libraries come from, loading them by full path only, and the
// shared owner that frees them once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/system_library.h"
#include "common/text.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/together.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

// Direct calls of functions that a test also intercepts go through these, so
// that each call reads the import slot afresh.
__declspec(noinline) HMODULE LoadDirectly(const std::wstring& path) { return ::LoadLibraryW(path.c_str()); }
__declspec(noinline) BOOL FreeDirectly(HMODULE module) { return ::FreeLibrary(module); }
__declspec(noinline) bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

std::wstring RealSystemDirectory() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return length != 0 && length < MAX_PATH ? std::wstring(buffer) : std::wstring();
}

TEST(QuerySystemLibraryDirectory, AnswersWhereThisSystemKeepsItsThirtyTwoBitLibraries) {
  wchar_t wow64[MAX_PATH] = {};
  const UINT wow64_length = ::GetSystemWow64DirectoryW(wow64, MAX_PATH);
  const DWORD wow64_error = ::GetLastError();
  const std::wstring system = RealSystemDirectory();
  ASSERT_FALSE(system.empty());

  const std::wstring directory = QuerySystemLibraryDirectory();
  if (wow64_length == 0) {
    // A 32-bit system (the project's 32-bit prefix): the emulation layer is
    // absent and says so with error 120.
    ASSERT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), wow64_error);
    EXPECT_EQ(system, directory);
  } else {
    EXPECT_EQ(std::wstring(wow64), directory);
    EXPECT_NE(system, directory);
  }
  ASSERT_FALSE(directory.empty());
  EXPECT_NE(L'\\', directory.back());
  EXPECT_TRUE(FileExists(directory + L"\\version.dll"));
  EXPECT_TRUE(FileExists(directory + L"\\dbghelp.dll"));
}

// What an intercepted directory function answers: `text` (when not null) is
// written into the caller's buffer, as far as the offered size allows and
// without a terminator when it fills the buffer; `result` is returned, with
// `error` as the last error when it is 0. `real` passes the call through.
struct DirectoryAnswer {
  bool real;
  const wchar_t* text;
  UINT result;
  DWORD error;
};

constexpr DirectoryAnswer kReal = {true, nullptr, 0, 0};

struct DirectoryCalls {
  DirectoryAnswer answer;
  int calls = 0;
  UINT offered = 0;
};

UINT Answer(DirectoryCalls& state, LPWSTR buffer, UINT size) {
  ++state.calls;
  state.offered = size;
  if (state.answer.text != nullptr) {
    const std::wstring text(state.answer.text);
    UINT at = 0;
    for (; at < text.size() && at < size; ++at) buffer[at] = text[at];
    if (at < size) buffer[at] = L'\0';
  }
  if (state.answer.result == 0) ::SetLastError(state.answer.error);
  return state.answer.result;
}

// The directory function `real` answering as `state` says, or passed
// through.
template <typename Real>
UINT AnswerOrPass(DirectoryCalls& state, Real real, LPWSTR buffer, UINT size) {
  if (!state.answer.real) return Answer(state, buffer, size);
  ++state.calls;
  state.offered = size;
  return real(buffer, size);
}

struct DirectoryCase {
  const char* label;
  DirectoryAnswer wow64;
  DirectoryAnswer system;
  std::wstring expected;  // "<system>" stands for the real system directory
  bool system_asked;
};

TEST(QuerySystemLibraryDirectory, TakesOnlyWhatTheDirectoryFunctionsAnswerInFull) {
  // 259 characters and the terminator fill the buffer exactly; one more
  // character no longer fits.
  const std::wstring fits = L"C:\\" + std::wstring(256, L'f');
  const std::wstring too_long = L"C:\\" + std::wstring(257, L'g');
  const std::wstring real_system = RealSystemDirectory();
  ASSERT_FALSE(real_system.empty());

  const DirectoryCase cases[] = {
      {"a WOW64 answer wins over the system directory",
       {false, L"C:\\windows\\syswow64", 19, 0},
       kReal,
       L"C:\\windows\\syswow64",
       false},
      {"the emulation layer is missing", {false, nullptr, 0, ERROR_CALL_NOT_IMPLEMENTED}, kReal, real_system, true},
      {"missing layer, and the system directory is short",
       {false, nullptr, 0, ERROR_CALL_NOT_IMPLEMENTED},
       {false, L"D:\\sys", 6, 0},
       L"D:\\sys",
       true},
      {"access denied is not a missing layer", {false, nullptr, 0, ERROR_ACCESS_DENIED}, kReal, L"", false},
      {"a bad parameter is not a missing layer", {false, nullptr, 0, ERROR_INVALID_PARAMETER}, kReal, L"", false},
      {"a failure that sets no error", {false, nullptr, 0, ERROR_SUCCESS}, kReal, L"", false},
      {"missing layer, and the system directory fails too",
       {false, nullptr, 0, ERROR_CALL_NOT_IMPLEMENTED},
       {false, nullptr, 0, ERROR_ACCESS_DENIED},
       L"",
       true},
      {"a WOW64 path of 259 characters fits", {false, fits.c_str(), 259, 0}, kReal, fits, false},
      {"a WOW64 path that needs more room, buffer untouched", {false, nullptr, 261, 0}, kReal, L"", false},
      {"a WOW64 path that needs more room, buffer filled to the brim",
       {false, too_long.c_str(), 261, 0},
       kReal,
       L"",
       false},
      {"missing layer, and the system path needs more room",
       {false, nullptr, 0, ERROR_CALL_NOT_IMPLEMENTED},
       {false, too_long.c_str(), 261, 0},
       L"",
       true},
  };
  for (const DirectoryCase& c : cases) {
    DirectoryCalls wow64_calls{c.wow64};
    DirectoryCalls system_calls{c.system};
    std::wstring directory;
    {
      ScopedImportHook<&::GetSystemWow64DirectoryW> wow64(ThisModule(), [&](LPWSTR buffer, UINT size) {
        return AnswerOrPass(wow64_calls, wow64.original(), buffer, size);
      });
      ScopedImportHook<&::GetSystemDirectoryW> system(ThisModule(), [&](LPWSTR buffer, UINT size) {
        return AnswerOrPass(system_calls, system.original(), buffer, size);
      });
      ASSERT_TRUE(wow64.installed());
      ASSERT_TRUE(system.installed());
      directory = QuerySystemLibraryDirectory();
    }
    EXPECT_EQ(c.expected, directory) << c.label;
    EXPECT_EQ(1, wow64_calls.calls) << c.label;
    EXPECT_EQ(static_cast<UINT>(MAX_PATH), wow64_calls.offered) << c.label;
    EXPECT_EQ(c.system_asked ? 1 : 0, system_calls.calls) << c.label;
    if (c.system_asked) {
      EXPECT_EQ(static_cast<UINT>(MAX_PATH), system_calls.offered) << c.label;
    }
  }
}

// Every load the library asks for, through either entry, kept in `calls`
// and passed through to the real loader unless RefuseFlagsWith makes
// LoadLibraryExW fail.
struct LoadCall {
  bool extended;  // LoadLibraryExW rather than LoadLibraryW
  std::wstring path;
  DWORD flags;
};

class LoadRecorder {
 public:
  explicit LoadRecorder(std::vector<LoadCall>& calls)
      : calls_((calls.clear(), calls)),
        plain_(ThisModule(),
               [this](LPCWSTR path) {
                 calls_.push_back({false, path != nullptr ? path : L"<null>", 0});
                 return plain_.original()(path);
               }),
        extended_(ThisModule(), [this](LPCWSTR path, HANDLE file, DWORD flags) -> HMODULE {
          calls_.push_back({true, path != nullptr ? path : L"<null>", flags});
          if (refuse_flags_with_ != 0) {
            ::SetLastError(refuse_flags_with_);
            return nullptr;
          }
          return extended_.original()(path, file, flags);
        }) {}
  LoadRecorder(const LoadRecorder&) = delete;
  LoadRecorder& operator=(const LoadRecorder&) = delete;
  // Either entry may be missing from the import table when the library
  // calls only the other; the recorded calls then show it.
  bool installed() const { return plain_.installed() || extended_.installed(); }
  void RefuseFlagsWith(DWORD error) { refuse_flags_with_ = error; }

 private:
  // Before the hooks: a hook may be called as soon as it is in.
  std::vector<LoadCall>& calls_;
  DWORD refuse_flags_with_ = 0;
  ScopedImportHook<&::LoadLibraryW> plain_;
  ScopedImportHook<&::LoadLibraryExW> extended_;
};

constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

struct LoadCase {
  const char* label;
  std::wstring directory;
  std::wstring file_name;
  bool loads;
};

TEST(LoadLibraryFromDirectory, HandsTheLoaderFullPathsOnlyWithTheSafeSearchFlags) {
  std::vector<LoadCall> load_calls;
  ScratchDir empty_folder(L"nolibs");
  const std::wstring system = QuerySystemLibraryDirectory();
  ASSERT_FALSE(system.empty());
  ASSERT_TRUE(FileExists(BinPath(L"plain_probe.dll")));

  // A bare name would be found all the same through the search order (the
  // probe lies beside this program, version.dll in the system directory), so
  // the two folders without the file prove that the directory was used. A
  // missing file is no refusal of the flags: nothing is tried after it.
  const LoadCase cases[] = {
      {"a project module from its folder", BinDir(), L"plain_probe.dll", true},
      {"a system library from the system directory", system, L"version.dll", true},
      {"a folder without the module", empty_folder.path(), L"plain_probe.dll", false},
      {"a folder that does not exist", empty_folder.Join(L"missing"), L"version.dll", false},
  };
  for (const LoadCase& c : cases) {
    const std::wstring path = c.directory + L"\\" + c.file_name;
    {
      LoadRecorder recorder(load_calls);
      ASSERT_TRUE(recorder.installed());
      SharedModuleHandle module = LoadLibraryFromDirectory(c.directory, c.file_name);
      EXPECT_EQ(c.loads, static_cast<bool>(module)) << c.label;
      if (c.loads) {
        wchar_t file[MAX_PATH] = {};
        ASSERT_NE(0u, ::GetModuleFileNameW(module.get(), file, MAX_PATH)) << c.label;
        EXPECT_TRUE(IsSameFile(path, file)) << c.label << ": " << host_play::Narrow(file);
      }
    }
    ASSERT_EQ(1u, load_calls.size()) << c.label;
    EXPECT_TRUE(load_calls[0].extended) << c.label;
    EXPECT_EQ(path, load_calls[0].path) << c.label;
    EXPECT_EQ(kSafeSearch, load_calls[0].flags) << c.label;
  }
}

// ERROR_INVALID_PARAMETER is also what the flags' loader answers for a path
// it does not take, so only the system's own answer, whether it has
// AddDllDirectory, may choose the plain load.
TEST(LoadLibraryFromDirectory, UsesThePlainLoadOnlyWithoutAddDllDirectory) {
  std::vector<LoadCall> load_calls;
  const struct {
    const char* label;
    bool add_dll_directory;
    DWORD error;
    bool plain;
  } cases[] = {
      {"the flags' loader answers ERROR_INVALID_PARAMETER", true, ERROR_INVALID_PARAMETER, false},
      {"access denied", true, ERROR_ACCESS_DENIED, false},
      {"not found", true, ERROR_MOD_NOT_FOUND, false},
      {"a system without AddDllDirectory", false, 0, true},
  };
  const std::wstring path = BinPath(L"plain_probe.dll");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool loaded = false;
    {
      LoadRecorder recorder(load_calls);
      ASSERT_TRUE(recorder.installed());
      // GetProcAddress as the library sees it: AddDllDirectory missing, as
      // on a system without the safe-search update.
      ScopedImportHook<&::GetProcAddress> lookup(ThisModule(), [&](HMODULE module, LPCSTR name) -> FARPROC {
        if (!c.add_dll_directory && !IS_INTRESOURCE(name) && std::strcmp(name, "AddDllDirectory") == 0) {
          ::SetLastError(ERROR_PROC_NOT_FOUND);
          return nullptr;
        }
        return lookup.original()(module, name);
      });
      ASSERT_TRUE(lookup.installed());
      recorder.RefuseFlagsWith(c.error);
      SharedModuleHandle module = LoadLibraryFromDirectory(BinDir(), L"plain_probe.dll");
      recorder.RefuseFlagsWith(0);
      loaded = static_cast<bool>(module);
    }
    EXPECT_EQ(c.plain, loaded);
    ASSERT_EQ(1u, load_calls.size()) << "one load, never a second through the other entry";
    EXPECT_EQ(!c.plain, load_calls[0].extended);
    EXPECT_EQ(c.plain ? 0u : kSafeSearch, load_calls[0].flags);
    EXPECT_EQ(path, load_calls[0].path);
    EXPECT_FALSE(IsLoaded(path)) << "freed again";
  }
}

// The current directory holds "rel\plain_probe.dll": a directory that the
// current directory or drive completes would load it from there.
TEST(LoadLibraryFromDirectory, TakesOnlyDirectoriesThatNameTheirVolume) {
  std::vector<LoadCall> load_calls;
  ScratchDir scratch(L"relative");
  ASSERT_TRUE(CopyFileTo(BinPath(L"plain_probe.dll"), scratch.Make(L"rel") + L"\\plain_probe.dll"));
  wchar_t before[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, before));
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().c_str()));
  const std::wstring drive = scratch.path().substr(0, 2);  // "C:"
  const struct {
    std::wstring directory;
    bool attempted;
  } cases[] = {
      {L"rel", false},
      {drive + L"rel", false},
      {L"\\rel", false},
      {L".\\rel", false},
      {L"\\\\.\\" + drive + L"\\rel", false},
      {L"\\\\?\\" + scratch.Join(L"rel"), false},
      {L"\\\\server", false},
      {L"\\\\server\\", false},
      {L"\\\\\\share", false},
      {L"1:\\rel", false},
      {scratch.Join(L"rel"), true},
      {L"\\\\nosuchserver\\share", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.directory));
    bool loaded = false;
    {
      LoadRecorder recorder(load_calls);
      ASSERT_TRUE(recorder.installed());
      SharedModuleHandle module = LoadLibraryFromDirectory(c.directory, L"plain_probe.dll");
      loaded = static_cast<bool>(module);
    }
    EXPECT_EQ(c.attempted ? 1u : 0u, load_calls.size());
    if (!c.attempted) {
      EXPECT_FALSE(loaded) << "loaded from the current directory";
    }
  }
  ASSERT_TRUE(::SetCurrentDirectoryW(before));
}

// The current directory for one scope.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::wstring& path) {
    wchar_t before[MAX_PATH] = {};
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, before);
    if (length == 0 || length >= MAX_PATH) return;
    before_ = before;
    changed_ = ::SetCurrentDirectoryW(path.c_str()) != FALSE;
  }
  ~CurrentDirectory() {
    if (changed_) ::SetCurrentDirectoryW(before_.c_str());
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  bool changed() const { return changed_; }

 private:
  std::wstring before_;
  bool changed_ = false;
};

TEST(LoadLibraryFromDirectory, TakesTheLibrarysOwnImportsFromItsFolderOrTheSystemOnly) {
  // import_probe.dll imports import_dependency_probe.dll. Copies of the
  // dependency lie beside this program and in the current directory, where
  // the plain search order would take one, as it would from PATH.
  const wchar_t kDependency[] = L"import_dependency_probe.dll";
  ScratchDir current(L"current-dir");
  ASSERT_TRUE(CopyFileTo(BinPath(kDependency), current.Join(kDependency)));
  CurrentDirectory in_current(current.path());
  ASSERT_TRUE(in_current.changed());
  ASSERT_EQ(nullptr, ::GetModuleHandleW(kDependency));

  const struct {
    const char* label;
    bool dependency_beside;
  } cases[] = {
      {"the dependency beside the library: that copy is used", true},
      {"the dependency only beside the program and in the current directory: no load", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir folder(L"importer");
    ASSERT_TRUE(CopyFileTo(BinPath(L"import_probe.dll"), folder.Join(L"import_probe.dll")));
    if (c.dependency_beside) {
      ASSERT_TRUE(CopyFileTo(BinPath(kDependency), folder.Join(kDependency)));
    }
    {
      SharedModuleHandle module = LoadLibraryFromDirectory(folder.path(), L"import_probe.dll");
      EXPECT_EQ(c.dependency_beside, static_cast<bool>(module));
      const HMODULE dependency = ::GetModuleHandleW(kDependency);
      if (module) {
        wchar_t file[MAX_PATH] = {};
        ASSERT_NE(nullptr, dependency);
        ASSERT_NE(0u, ::GetModuleFileNameW(dependency, file, MAX_PATH));
        EXPECT_TRUE(IsSameFile(folder.Join(kDependency), file)) << host_play::Narrow(file);
      } else {
        EXPECT_EQ(nullptr, dependency);
      }
    }
    EXPECT_EQ(nullptr, ::GetModuleHandleW(kDependency)) << "freed with the library";
  }
}

TEST(LoadLibraryFromDirectory, EmptyDirectoryLoadsNothing) {
  std::vector<LoadCall> load_calls;
  {
    LoadRecorder recorder(load_calls);
    ASSERT_TRUE(recorder.installed());
    for (const wchar_t* name : {L"version.dll", L"dbghelp.dll", L"plain_probe.dll"}) {
      SharedModuleHandle module = LoadLibraryFromDirectory(L"", name);
      EXPECT_FALSE(module) << host_play::Narrow(name);
      EXPECT_EQ(nullptr, module.get()) << host_play::Narrow(name);
    }
  }
  EXPECT_TRUE(load_calls.empty());
}

class SharedModuleHandleTest : public testing::Test {
 protected:
  void SetUp() override {
    plain_ = BinPath(L"plain_probe.dll");
    versioned_ = BinPath(L"versioned_probe.dll");
    ASSERT_FALSE(IsLoaded(plain_));
    ASSERT_FALSE(IsLoaded(versioned_));
  }

  // For a hook of FreeLibrary: every call made while it is in place, from
  // any thread, kept and passed through.
  auto Recording() {
    return [this](HMODULE module) {
      const LONG at = free_calls_++;
      if (at < 64) freed_[at] = module;
      return reinterpret_cast<decltype(&::FreeLibrary)>(ExportOf("kernel32.dll", "FreeLibrary"))(module);
    };
  }
  LONG FreeCalls() const { return free_calls_; }
  HMODULE Freed(int at) const { return freed_[at]; }

  std::wstring plain_;
  std::wstring versioned_;

 private:
  HMODULE freed_[64] = {};
  std::atomic<LONG> free_calls_{0};
};

TEST_F(SharedModuleHandleTest, CopiesShareOneCountAndTheLastOwnerFreesOnce) {
  // The loader counts two references: one kept by the test, one handed to
  // the owner. A second free by the owner would unload the module early.
  HMODULE kept = LoadDirectly(plain_);
  ASSERT_NE(nullptr, kept);
  HMODULE given = LoadDirectly(plain_);
  ASSERT_EQ(kept, given);
  {
    ScopedImportHook<&::FreeLibrary> hook(ThisModule(), Recording());
    ASSERT_TRUE(hook.installed());
    {
      SharedModuleHandle first(given);
      {
        SharedModuleHandle second(first);
        SharedModuleHandle third = second;
        SharedModuleHandle fourth;
        fourth = third;
        EXPECT_EQ(given, second.get());
        EXPECT_EQ(given, third.get());
        EXPECT_EQ(given, fourth.get());
        EXPECT_TRUE(fourth);
      }
      EXPECT_EQ(0, FreeCalls()) << "a copy going away freed the module";
      EXPECT_EQ(given, first.get());
    }
    ASSERT_EQ(1, FreeCalls());
    EXPECT_EQ(given, Freed(0));
  }
  EXPECT_TRUE(IsLoaded(plain_));
  ASSERT_TRUE(FreeDirectly(kept));
  EXPECT_FALSE(IsLoaded(plain_));
}

TEST_F(SharedModuleHandleTest, NullIsNeverFreed) {
  {
    ScopedImportHook<&::FreeLibrary> hook(ThisModule(), Recording());
    ASSERT_TRUE(hook.installed());
    SharedModuleHandle empty;
    SharedModuleHandle wrapped_null(nullptr);
    SharedModuleHandle copy(wrapped_null);
    SharedModuleHandle moved(std::move(copy));
    empty = moved;
    wrapped_null = std::move(empty);
    EXPECT_FALSE(wrapped_null);
    EXPECT_FALSE(moved);
    EXPECT_EQ(nullptr, moved.get());
  }
  EXPECT_EQ(0, FreeCalls());
}

TEST_F(SharedModuleHandleTest, MovesTransferOwnership) {
  HMODULE module = LoadDirectly(plain_);
  ASSERT_NE(nullptr, module);
  {
    ScopedImportHook<&::FreeLibrary> hook(ThisModule(), Recording());
    ASSERT_TRUE(hook.installed());
    SharedModuleHandle last;
    {
      SharedModuleHandle first(module);
      SharedModuleHandle second(std::move(first));
      EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
      EXPECT_EQ(module, second.get());
      last = std::move(second);
      EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(module, last.get());
    }
    EXPECT_EQ(0, FreeCalls()) << "a moved-from owner freed the module";
    EXPECT_TRUE(IsLoaded(plain_));
    last = SharedModuleHandle();
    ASSERT_EQ(1, FreeCalls());
    EXPECT_EQ(module, Freed(0));
  }
  EXPECT_FALSE(IsLoaded(plain_));
}

TEST_F(SharedModuleHandleTest, AssignmentGivesUpTheOldModuleFirst) {
  HMODULE plain = LoadDirectly(plain_);
  HMODULE versioned = LoadDirectly(versioned_);
  ASSERT_NE(nullptr, plain);
  ASSERT_NE(nullptr, versioned);
  {
    ScopedImportHook<&::FreeLibrary> hook(ThisModule(), Recording());
    ASSERT_TRUE(hook.installed());
    SharedModuleHandle target(plain);
    SharedModuleHandle source(versioned);

    // Assigning the same module, itself or through a copy, keeps it.
    SharedModuleHandle& alias = target;
    target = alias;
    SharedModuleHandle same(target);
    target = same;
    target = std::move(same);
    EXPECT_EQ(0, FreeCalls());
    EXPECT_EQ(plain, target.get());

    target = source;
    ASSERT_EQ(1, FreeCalls());
    EXPECT_EQ(plain, Freed(0));
    EXPECT_FALSE(IsLoaded(plain_));
    EXPECT_EQ(versioned, target.get());

    source = SharedModuleHandle();  // target still owns it
    EXPECT_EQ(1, FreeCalls());
    EXPECT_TRUE(IsLoaded(versioned_));

    HMODULE again = LoadDirectly(plain_);
    ASSERT_NE(nullptr, again);
    target = SharedModuleHandle(again);  // move assignment releases too
    ASSERT_EQ(2, FreeCalls());
    EXPECT_EQ(versioned, Freed(1));
    EXPECT_FALSE(IsLoaded(versioned_));
    EXPECT_TRUE(IsLoaded(plain_));
  }
  EXPECT_EQ(3, FreeCalls());
  EXPECT_FALSE(IsLoaded(plain_));
}

TEST_F(SharedModuleHandleTest, CopiesReleasedOnManyThreadsFreeOnce) {
  HMODULE module = LoadDirectly(plain_);
  ASSERT_NE(nullptr, module);
  {
    ScopedImportHook<&::FreeLibrary> hook(ThisModule(), Recording());
    ASSERT_TRUE(hook.installed());
    {
      SharedModuleHandle origin(module);
      // One count changed from eight threads at once for two seconds: a
      // lost increment frees the module while copies still hold it (and
      // ends the run at once), a lost decrement never frees it.
      std::atomic<long long> copies{0};
      ASSERT_TRUE(RunTogether(8, 2000, [this, &origin, &copies](int) {
        for (int i = 0; i < 1000; ++i) {
          SharedModuleHandle copy(origin);
          SharedModuleHandle other;
          other = copy;
        }
        copies += 2000;
        return FreeCalls() == 0;
      }));
      std::printf("copies made and released: %lld\n", copies.load());
      EXPECT_EQ(0, FreeCalls()) << "freed while copies were alive";
      EXPECT_TRUE(IsLoaded(plain_));
    }
    ASSERT_EQ(1, FreeCalls()) << "a count that never went back to zero";
    EXPECT_EQ(module, Freed(0));
  }
  EXPECT_FALSE(IsLoaded(plain_));
}

}  // namespace
}  // namespace lumora::test
