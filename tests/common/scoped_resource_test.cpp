// What the owners promise beyond holding a value: letting go never changes
// the caller's last error, and the kinds that are not plain handles release
// through their own call.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "common/scoped_resource.h"
#include "support/handle_count.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

// An error no call below sets by itself.
constexpr DWORD kCallersError = 0x2000ABCD;

TEST(ScopedResource, EveryWayOfLettingGoKeepsTheLastError) {
  // A file owner holding null (not its empty value) releases it with a real
  // CloseHandle(nullptr), which fails and leaves its own error: the way a
  // release of a handle someone else closed already would.
  ::SetLastError(kCallersError);
  ASSERT_FALSE(::CloseHandle(nullptr));
  ASSERT_NE(kCallersError, ::GetLastError()) << "the release would not show a lost error";

  struct LetGoCase {
    const char* way;
    void (*let_go)(std::optional<ScopedFileHandle>& owner);
  };
  const LetGoCase cases[] = {
      {"reset()", [](std::optional<ScopedFileHandle>& owner) { owner->reset(); }},
      {"assigning another owner", [](std::optional<ScopedFileHandle>& owner) { *owner = ScopedFileHandle(); }},
      {"put() for an out-parameter", [](std::optional<ScopedFileHandle>& owner) { static_cast<void>(owner->put()); }},
      {"going out of scope", [](std::optional<ScopedFileHandle>& owner) { owner.reset(); }},
  };
  for (const LetGoCase& c : cases) {
    std::optional<ScopedFileHandle> owner(std::in_place, nullptr);
    ASSERT_TRUE(owner->is_valid()) << c.way;
    ::SetLastError(kCallersError);
    c.let_go(owner);
    EXPECT_EQ(kCallersError, ::GetLastError()) << c.way;
  }
}

LONG g_handler_calls = 0;

LONG CALLBACK CountingHandler(EXCEPTION_POINTERS*) {
  ::InterlockedIncrement(&g_handler_calls);
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(ScopedResource, ModuleSearchAndHandlerOwnersReleaseWhatTheyHold) {
  const std::wstring dll = BinPath(L"plain_probe.dll");
  ASSERT_EQ(nullptr, ::GetModuleHandleW(dll.c_str()));
  {
    ScopedModule module(::LoadLibraryW(dll.c_str()));
    ASSERT_TRUE(module);
    module.reset();
  }
  EXPECT_EQ(nullptr, ::GetModuleHandleW(dll.c_str())) << "the module is still loaded";

  const size_t handles_before = CountOwnHandles();
  WIN32_FIND_DATAW found = {};
  ScopedFindHandle search(::FindFirstFileW((BinDir() + L"\\*").c_str(), &found));
  ASSERT_TRUE(search);
  search.reset();
  EXPECT_EQ(handles_before, CountOwnHandles()) << "the search is still open";

  // OutputDebugStringW raises an exception that every vectored handler sees.
  ScopedVectoredHandler handler(::AddVectoredExceptionHandler(1, &CountingHandler));
  ASSERT_TRUE(handler);
  ::OutputDebugStringW(L"seen\n");
  const LONG calls = g_handler_calls;
  ASSERT_GT(calls, 0);
  handler.reset();
  ::OutputDebugStringW(L"not seen\n");
  EXPECT_EQ(calls, g_handler_calls) << "the handler is still installed";
}

}  // namespace
}  // namespace lumora::test
