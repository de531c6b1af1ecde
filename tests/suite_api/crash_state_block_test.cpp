// The suite's crash-state block, read back the way the module reads it: by
// its name, through a read-only view of its own, from this process or from
// outside a child that made it with nothing but the header.
#include <windows.h>

#include <gtest/gtest.h>

#include "callbacks/callbacks_internal.h"
#include "common/scoped_resource.h"
#include "lumora/wer_suite.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "host_play/output_line.h"

#include <string>
#include <utility>

namespace lumora::test {
namespace {

using suite::CrashStateBlock;

// Built here independently of the header, as the module builds it.
std::wstring BlockNameOf(DWORD pid) {
  // The cast to int matters only above 2147483647: id 4294967295 ends the name in -1, where an
  // unsigned print would look for a different object.
  return L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}" + std::to_wstring(static_cast<int>(pid));
}

// The defaults tell a failed open from a byte read: flag stays at -1, which no byte can give, so a
// comparison of flag alone also fails when the block could not be opened.
struct Reading {
  DWORD open_error = ERROR_SUCCESS;  // of OpenFileMappingW or MapViewOfFile
  int flag = -1;                     // byte 0, when open_error is ERROR_SUCCESS
};

// Calls through the import table afresh (one test intercepts MapViewOfFile
// for a while; a compiler may keep one load of an import slot).
__declspec(noinline) Reading ReadBlockOf(DWORD pid) {
  Reading reading;
  // The handle closes on return. A probe that kept it open would hold the name in existence and
  // spoil the later checks that expect ERROR_FILE_NOT_FOUND.
  const ScopedHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, BlockNameOf(pid).c_str()));
  if (!mapping) {
    reading.open_error = ::GetLastError();
    return reading;
  }
  // A size of 0 maps from offset 0 to the end of the mapping, so the reader needs no knowledge of
  // the block's size. Being declared after the mapping, the view is unmapped before the handle
  // closes.
  const ScopedMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) {
    reading.open_error = ::GetLastError();
  } else {
    // BYTE is unsigned, so even 0xFF widens to 255 and cannot be taken for the -1 of a failed
    // read.
    reading.flag = *static_cast<const BYTE*>(view.get());
  }
  return reading;
}

// Goes through the name even for this process's own block, so it checks what another opener would
// find and not what the owner believes it wrote.
Reading ReadOwnBlock() { return ReadBlockOf(::GetCurrentProcessId()); }

TEST(SuiteObjectNames, AreTheNamesTheModuleLooksFor) {
  const struct {
    DWORD pid;
    const wchar_t* block;
    const wchar_t* mutex;
  } cases[] = {
      {0, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}0", L"0installer"},
      {4, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}4", L"4installer"},
      {812, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}812", L"812installer"},
      {1000000, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}1000000", L"1000000installer"},
      {2147483647, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}2147483647", L"2147483647installer"},
      // The module prints the block's id as a signed number.
      {2147483648u, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}-2147483648", L"2147483648installer"},
      {4294967295u, L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}-1", L"4294967295installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    // The wstring on the left makes this a comparison of text, not of pointers. The returned name
    // lives until the end of the statement, long enough for c_str().
    EXPECT_EQ(std::wstring(c.block), suite::CrashStateBlockName(c.pid).c_str());
    EXPECT_EQ(std::wstring(c.mutex), suite::InstallerMutexName(c.pid).c_str());
  }
}

TEST(SuiteCrashStateBlock, ByteZeroFollowsSetHandledAsTheModuleReadsIt) {
  // The name must be free at the start: a block left over in this process would make Create()
  // below refuse it.
  ASSERT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadOwnBlock().open_error);
  CrashStateBlock block = CrashStateBlock::Create();
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), block.error());
  EXPECT_EQ(0, ReadOwnBlock().flag);  // a new block does not ask the module to stand aside
  EXPECT_FALSE(block.IsHandled());

  // The repeated values show that SetHandled stores a state and does not toggle it: with a toggle,
  // the second true would read back as 0. The last steps show that the flag can be raised again
  // after it was cleared.
  const struct {
    bool handled;
    int byte0;
  } steps[] = {{true, 1}, {true, 1}, {false, 0}, {false, 0}, {true, 1}, {false, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.handled);
    EXPECT_TRUE(block.SetHandled(step.handled));
    const Reading reading = ReadOwnBlock();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), reading.open_error);
    EXPECT_EQ(step.byte0, reading.flag);
    EXPECT_EQ(step.handled, block.IsHandled());
  }
}

TEST(SuiteCrashStateBlock, NameGoesWithItsOwnerWhicheverWayItEnds) {
  // The three ways an owner can give up its block here: an explicit release, its destructor, and
  // an empty owner assigned over it.
  enum class End { kRelease, kScope, kMovedOver };
  for (End end : {End::kRelease, End::kScope, End::kMovedOver}) {
    SCOPED_TRACE(static_cast<int>(end));
    {
      CrashStateBlock block = CrashStateBlock::Create();
      ASSERT_TRUE(block) << block.error();
      ASSERT_TRUE(block.SetHandled(true));
      ASSERT_EQ(1, ReadOwnBlock().flag);
      if (end == End::kRelease) {
        block.Release();
      } else if (end == End::kMovedOver) {
        // The assignment has to close the mapping the target held before it takes over the empty
        // state, or the name would stay behind with no owner.
        block = CrashStateBlock();
      }
      // In the kScope case the block is still alive here, so its only check is the one after the
      // closing brace.
      if (end != End::kScope) {
        EXPECT_FALSE(block);
        EXPECT_FALSE(block.SetHandled(true));
        EXPECT_FALSE(block.IsHandled());
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadOwnBlock().open_error);
      }
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadOwnBlock().open_error);
  }
}

TEST(SuiteCrashStateBlock, MovedBlockStaysOneBlockWithItsFlag) {
  CrashStateBlock first = CrashStateBlock::Create();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first.SetHandled(true));

  // Both owners stay in scope, so the moved-from one could still reach the block if the move left
  // it a view. SetHandled(false) on it must fail, and the flag that second then reports must still
  // be set.
  CrashStateBlock second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_FALSE(first.SetHandled(false));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second.IsHandled());

  CrashStateBlock third;
  third = std::move(second);
  EXPECT_FALSE(second);
  ASSERT_TRUE(third);
  // Writing through the last owner and reading by name ties the two together: after two moves,
  // third still writes to the block that carries this process's name.
  EXPECT_TRUE(third.SetHandled(false));
  EXPECT_EQ(0, ReadOwnBlock().flag);
  EXPECT_TRUE(third.SetHandled(true));
  EXPECT_EQ(1, ReadOwnBlock().flag);
}

TEST(SuiteCrashStateBlock, RefusesANameAlreadyTakenAndLeavesItsHolderAlone) {
  // Named mappings and events share one namespace. A mapping under the name is reported as already
  // existing, while an event there makes the creation itself fail with ERROR_INVALID_HANDLE, so
  // refusal has two different errors to pass on.
  enum class Holder { kForeignMapping, kEarlierOwner, kEvent };
  const struct {
    Holder holder;
    DWORD error;
  } cases[] = {
      {Holder::kForeignMapping, ERROR_ALREADY_EXISTS},
      {Holder::kEarlierOwner, ERROR_ALREADY_EXISTS},
      {Holder::kEvent, ERROR_INVALID_HANDLE},
  };
  const std::wstring name = BlockNameOf(::GetCurrentProcessId());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.holder));
    // Declared outside the branches so that the chosen holder keeps the name while Create() is
    // tried below.
    ScopedHandle foreign;
    ScopedMappedView foreign_view;
    CrashStateBlock earlier;
    if (c.holder == Holder::kForeignMapping) {
      foreign.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name.c_str()));
      ASSERT_TRUE(foreign);
      void* writable = ::MapViewOfFile(foreign.get(), FILE_MAP_WRITE, 0, 0, 0);
      foreign_view.reset(writable);
      ASSERT_NE(nullptr, writable);
      // 0x5A is neither of the two flag values, so a refused Create() that wrote either 0 or 1
      // into the holder's memory would show in the later read.
      static_cast<BYTE*>(writable)[0] = 0x5A;
    } else if (c.holder == Holder::kEarlierOwner) {
      earlier = CrashStateBlock::Create();
      ASSERT_TRUE(earlier) << earlier.error();
      ASSERT_TRUE(earlier.SetHandled(true));
    } else {
      foreign.reset(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
      ASSERT_TRUE(foreign);
    }

    CrashStateBlock block = CrashStateBlock::Create();
    EXPECT_FALSE(block);
    EXPECT_EQ(c.error, block.error());
    // A refused owner has no byte to write. Had this call reached the holder's block, the 0x5A or
    // the 1 read back below would have become 0.
    EXPECT_FALSE(block.SetHandled(false));
    EXPECT_FALSE(block.IsHandled());

    if (c.holder == Holder::kForeignMapping) {
      EXPECT_EQ(0x5A, ReadOwnBlock().flag);
      foreign_view.reset();
    } else if (c.holder == Holder::kEarlierOwner) {
      EXPECT_EQ(1, ReadOwnBlock().flag);
      EXPECT_TRUE(earlier.IsHandled());
      earlier.Release();
    }
    foreign.reset();
    // The refused owner kept no handle: the name is free again.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadOwnBlock().open_error);
    // The refused object is reused as the target, which shows that a failed attempt does not spoil
    // it. It ends with the iteration, leaving the name free for the next case.
    block = CrashStateBlock::Create();
    EXPECT_TRUE(block) << block.error();
  }
}

TEST(SuiteCrashStateBlock, ViewThatCannotBeMappedLeavesNoMappingBehind) {
  // Wine maps a one-page view whenever asked; address space running out is
  // produced by intercepting the call.
  CrashStateBlock block;
  {
    // The lambda captures nothing and ignores its arguments: while the hook is in place, calls
    // through this module's import table get a null view and the error set here.
    ScopedImportHook<&::MapViewOfFile> hook(ThisModule(), [](HANDLE, DWORD, DWORD, DWORD, SIZE_T) -> LPVOID {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    });
    // Without the hook Create() would map its view normally and the failure path would not be
    // reached.
    ASSERT_TRUE(hook.installed());
    // The result goes into an owner declared outside the scope, so the checks below run once the
    // hook is gone. With it in place, a leaked mapping would give ReadOwnBlock the injected error
    // and not a plain success.
    block = CrashStateBlock::Create();
  }
  EXPECT_FALSE(block);
  // The error must be that of the failed view, whatever closing the mapping did to the thread's
  // last error afterwards.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), block.error());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadOwnBlock().open_error);
}

TEST(SuiteCrashStateBlock, OwnersLeaveNoHandleOpenOnAnyPath) {
  { CrashStateBlock warm_up = CrashStateBlock::Create(); }
  // Counted after one owner has come and gone, so that handles the process keeps from first use
  // are not taken for a leak.
  const size_t before = CountOwnHandles();
  // Two counts of 0 would compare equal at the end without having measured anything.
  ASSERT_NE(0u, before);
  {
    CrashStateBlock block = CrashStateBlock::Create();
    ASSERT_TRUE(block) << block.error();
    block.SetHandled(true);
    // Refused while block still holds the name. Together with the moved-from and the released
    // owner, it has its destructor run before the second count.
    CrashStateBlock refused = CrashStateBlock::Create();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), refused.error());
    CrashStateBlock moved(std::move(block));
    moved.Release();
  }
  EXPECT_EQ(before, CountOwnHandles());
}

TEST(SuiteCrashStateBlock, AnotherProcessFindsTheChildsBlockByItsIdWithByteZeroAsSet) {
  const struct {
    const wchar_t* actions;
    DWORD open_error;
    int byte0;
  } cases[] = {
      {L"--wait", ERROR_FILE_NOT_FOUND, -1},
      {L"--block --wait", ERROR_SUCCESS, 0},
      {L"--block --handled=1 --wait", ERROR_SUCCESS, 1},
      {L"--block --handled=1 --handled=0 --wait", ERROR_SUCCESS, 0},
      {L"--block --handled=1 --release-block --wait", ERROR_FILE_NOT_FOUND, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.actions));
    ChildProcess child;
    // The reading follows without a wait, so the case depends on the child having carried out its
    // actions by the time Start returns.
    ASSERT_TRUE(child.Start(BinPath(L"suite_client.exe"), c.actions)) << Win32Error("ChildProcess::Start");
    // Kept in a local because the id is needed again after the child has been terminated.
    const DWORD pid = child.pid();
    const Reading reading = ReadBlockOf(pid);
    EXPECT_EQ(c.open_error, reading.open_error);
    EXPECT_EQ(c.byte0, reading.flag);
    child.Terminate();
    // The system closes a terminated process's handles, so the name must go even where the child
    // had not released its block.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ReadBlockOf(pid).open_error);
  }
}

}  // namespace
}  // namespace lumora::test
