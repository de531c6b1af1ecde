// The stand-in dbghelp.dll as the dump cases rely on it: the module loads
// it, writes through it and frees it once per dump, and the cases count this
// process's handles and heap around that. Whatever a load of the stand-in
// itself leaves behind would show there as the module's leak.
#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "support/handle_count.h"
#include "support/heap_bytes.h"
#include "support/paths.h"
#include "support/stand_in_dbghelp.h"
#include "support/win32_error.h"

namespace lumora::test {
namespace {

// The slot the next TlsAlloc would hand out (the lowest free one).
DWORD NextFreeTlsSlot() {
  const DWORD slot = ::TlsAlloc();
  if (slot != TLS_OUT_OF_INDEXES) ::TlsFree(slot);
  return slot;
}

// One write as the module makes it: load by full path, one call into a new
// file, free.
testing::AssertionResult LoadWriteAndFree(const std::wstring& stand_in, const std::wstring& dump) {
  ScopedModule module(::LoadLibraryW(stand_in.c_str()));
  if (!module) return testing::AssertionFailure() << Win32Error("LoadLibraryW");
  auto* write = reinterpret_cast<decltype(&::MiniDumpWriteDump)>(
      reinterpret_cast<void*>(::GetProcAddress(module.get(), "MiniDumpWriteDump")));
  if (write == nullptr) return testing::AssertionFailure() << Win32Error("GetProcAddress");
  const ScopedFileHandle file(
      ::CreateFileW(dump.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return testing::AssertionFailure() << Win32Error("CreateFileW");
  if (!write(::GetCurrentProcess(), ::GetCurrentProcessId(), file.get(), MiniDumpNormal, nullptr, nullptr, nullptr))
    return testing::AssertionFailure() << Win32Error("MiniDumpWriteDump");
  if (!::FreeLibrary(module.release())) return testing::AssertionFailure() << Win32Error("FreeLibrary");
  return testing::AssertionSuccess();
}

TEST(StandInDbgHelp, LoadedWrittenThroughAndFreedLeavesNoHandleHeapOrTlsSlotBehind) {
  TestDbgHelp log;
  ScratchDir dumps(L"stand-in-dumps");
  const std::wstring stand_in = BinPath(L"dbghelp.dll");
  const std::wstring dump = dumps.Join(L"write.dmp");
  // The first load also brings in what this process keeps once for every
  // later one; the rounds after it must each give back all they took.
  ASSERT_TRUE(LoadWriteAndFree(stand_in, dump)) << "round 0";
  const size_t handles = CountOwnHandles();
  const size_t heap = BusyHeapBytes();
  const DWORD slot = NextFreeTlsSlot();
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) ASSERT_TRUE(LoadWriteAndFree(stand_in, dump)) << "round " << round;
  EXPECT_EQ(handles, CountOwnHandles()) << "handles after " << kRounds << " more rounds";
  EXPECT_EQ(heap, BusyHeapBytes()) << "heap busy bytes after " << kRounds << " more rounds";
  EXPECT_EQ(slot, NextFreeTlsSlot()) << "the next free TLS slot after " << kRounds << " more rounds";

  // Each round met a freshly loaded stand-in (its first call), not Wine's
  // own dbghelp and not an instance that outlived its FreeLibrary.
  const std::vector<LogEntry> calls = log.Calls();
  ASSERT_EQ(static_cast<size_t>(kRounds + 1), calls.size()) << "one logged call per round";
  for (const LogEntry& call : calls) {
    EXPECT_EQ(1u, Number(call, "call"));
    EXPECT_EQ(1u, Number(call, "result"));
  }
}

}  // namespace
}  // namespace lumora::test
