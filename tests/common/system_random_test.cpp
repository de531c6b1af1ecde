// The system's random source: bcrypt.dll is no KnownDLL, so the library never
// imports it (the loader would look beside the host's program first) and
// loads it by full path from the system directory for each draw instead.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/system_library.h"
#include "common/system_random.h"
#include "support/random_source.h"

namespace lumora::test {
namespace {

TEST(FillWithSystemRandom, LoadsBcryptFromTheSystemDirectoryByFullPathForEachDrawAndFreesIt) {
  const std::wstring system = QuerySystemLibraryDirectory();
  ASSERT_FALSE(system.empty());
  ASSERT_EQ(nullptr, ::GetModuleHandleW(L"bcrypt.dll")) << "this program neither imports nor loads it";
  ScopedRandomSource source(RandomAnswer::kReal);
  ASSERT_TRUE(source.installed());

  UCHAR first[16] = {};
  UCHAR second[16] = {};
  ASSERT_TRUE(FillWithSystemRandom(first, sizeof(first)));
  EXPECT_EQ(nullptr, ::GetModuleHandleW(L"bcrypt.dll")) << "freed again";
  ASSERT_TRUE(FillWithSystemRandom(second, sizeof(second)));
  // Two equal draws of 128 bits, or an untouched buffer, mean no generator.
  EXPECT_FALSE(std::equal(first, first + 16, second));
  EXPECT_FALSE(std::all_of(first, first + 16, [](UCHAR byte) { return byte == 0; }));

  const std::wstring path = system + L"\\bcrypt.dll";
  EXPECT_EQ((std::vector<std::wstring>{path, path}), source.loads());
  const DWORD safe_search = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  EXPECT_EQ((std::vector<DWORD>{safe_search, safe_search}), source.load_flags());
}

}  // namespace
}  // namespace lumora::test
