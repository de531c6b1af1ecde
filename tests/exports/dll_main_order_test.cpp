// What DllMain does first: its trace line, before the runtime support takes
// the thread slot, so that a load that goes wrong later still shows that
// DllMain was entered.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/fresh_module.h"
#include "support/paths.h"

namespace lumora::test {
namespace {

constexpr char kDllMainLine[] = "----DllMain:\tdllmain\n";
constexpr wchar_t kDllMainWideLine[] = L"----DllMain:\tdllmain\n";
constexpr DWORD kPrintException = 0x40010006;      // OutputDebugStringA
constexpr DWORD kWidePrintException = 0x4001000A;  // OutputDebugStringW, Windows 10 and later

// The lowest TLS index free at the moment of the first DllMain line, or
// TLS_OUT_OF_INDEXES before it was seen.
DWORD g_free_at_trace = TLS_OUT_OF_INDEXES;

// TlsAlloc hands out the lowest free index: taking one and giving it back
// at once shows which one the next TlsAlloc would get.
DWORD LowestFreeTlsIndex() {
  const DWORD index = ::TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
  return index;
}

bool IsDllMainLine(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 2 || record.ExceptionInformation[1] == 0) return false;
  if (record.ExceptionCode == kPrintException) {
    return std::strcmp(reinterpret_cast<const char*>(record.ExceptionInformation[1]), kDllMainLine) == 0;
  }
  if (record.ExceptionCode == kWidePrintException) {
    return std::wcscmp(reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]), kDllMainWideLine) == 0;
  }
  return false;
}

LONG CALLBACK NoteFreeSlotAtTrace(EXCEPTION_POINTERS* pointers) {
  if (g_free_at_trace == TLS_OUT_OF_INDEXES && IsDllMainLine(*pointers->ExceptionRecord)) {
    g_free_at_trace = LowestFreeTlsIndex();
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

#if defined(__MINGW32__)
// Only the MinGW build of the DLL carries runtime support with a slot of its
// own; MSVC's runtime takes none.
TEST(ModuleDllMain, WritesItsTraceLineBeforeItTakesItsThreadSlot) {
  g_free_at_trace = TLS_OUT_OF_INDEXES;
  PVOID handler = ::AddVectoredExceptionHandler(1, &NoteFreeSlotAtTrace);
  ASSERT_NE(nullptr, handler);
  FreshModule module(BinPath(L"lumorawer.dll"));
  ::RemoveVectoredExceptionHandler(handler);
  ASSERT_TRUE(module);
  ASSERT_NE(TLS_OUT_OF_INDEXES, g_free_at_trace) << "the DllMain line was seen";

  // Still free when the line was written, taken once the load had ended:
  // the slot was reserved after the line. (The runtime's own start-up,
  // before DllMain, may hold slots of its own below it.)
  EXPECT_LT(g_free_at_trace, LowestFreeTlsIndex());
}
#endif

}  // namespace
}  // namespace lumora::test
