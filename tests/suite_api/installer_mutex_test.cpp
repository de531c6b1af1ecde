// The installer's mutex, looked for the way the module looks for it: opened
// by its name with SYNCHRONIZE access, in this process or from outside a
// child that holds it with nothing but the header.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "lumora/wer_suite.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/paths.h"
#include "support/win32_error.h"
#include "host_play/output_line.h"

#include <string>
#include <utility>

namespace lumora::test {
namespace {

using suite::InstallerMutex;

// Built here independently of the header, as the module builds it.
std::wstring MutexNameOf(DWORD pid) { return std::to_wstring(pid) + L"installer"; }

// ERROR_SUCCESS when the mutex opens, else the error of OpenMutexW.
DWORD OpenError(DWORD pid) {
  // Opening does not wait on the mutex or take ownership. The handle closes on return, so the
  // probe does not keep the name alive for the next check.
  const ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, MutexNameOf(pid).c_str()));
  // The error is fetched before the local handle is destroyed, so closing cannot replace it.
  return mutex ? ERROR_SUCCESS : ::GetLastError();
}

// The name is looked up as an outsider would do it, so the answer does not depend on what the
// owner object reports about itself.
DWORD OwnOpenError() { return OpenError(::GetCurrentProcessId()); }

TEST(SuiteInstallerMutex, NameExistsWhileHeldAndGoesWhicheverWayTheOwnerEnds) {
  enum class End { kRelease, kScope, kMovedOver };
  for (End end : {End::kRelease, End::kScope, End::kMovedOver}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Acquire() needs a free name. From the second round on, this also shows that the earlier
    // rounds left no mutex behind.
    ASSERT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OwnOpenError());
    {
      InstallerMutex mutex = InstallerMutex::Acquire();
      ASSERT_TRUE(mutex) << mutex.error();
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), mutex.error());
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OwnOpenError());
      if (end == End::kRelease) {
        mutex.Release();
      } else if (end == End::kMovedOver) {
        // Assigning an empty owner must close the handle held so far. If it were merely
        // overwritten, the name would last until the process ended.
        mutex = InstallerMutex();
      }
      // The kScope owner still holds the mutex at this point. Its end is checked after the closing
      // brace.
      if (end != End::kScope) {
        EXPECT_FALSE(mutex);
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OwnOpenError());
      }
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OwnOpenError());
  }
}

TEST(SuiteInstallerMutex, MovedOwnerKeepsTheNameAlive) {
  InstallerMutex first = InstallerMutex::Acquire();
  ASSERT_TRUE(first) << first.error();
  InstallerMutex second(std::move(first));
  EXPECT_FALSE(first);
  first.Release();  // an empty owner has nothing to close
  EXPECT_TRUE(second);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OwnOpenError());
  InstallerMutex third;
  third = std::move(second);
  // second is already empty here. Overwriting it must not close the handle that passed to third,
  // which the next line confirms by opening the name.
  second = InstallerMutex();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OwnOpenError());
  // This closes the last handle, so a name that still opened afterwards would mean one of the
  // moves had duplicated the handle or left it behind.
  third.Release();
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OwnOpenError());
}

TEST(SuiteInstallerMutex, RefusesANameAlreadyTakenAndLeavesItsHolderAlone) {
  // Mutexes and mappings share one namespace. A mutex under the name is reported as already
  // existing, while a mapping there makes the creation fail with ERROR_INVALID_HANDLE.
  enum class Holder { kForeignMutex, kEarlierOwner, kMapping };
  const struct {
    Holder holder;
    DWORD error;
  } cases[] = {
      {Holder::kForeignMutex, ERROR_ALREADY_EXISTS},
      {Holder::kEarlierOwner, ERROR_ALREADY_EXISTS},
      {Holder::kMapping, ERROR_INVALID_HANDLE},
  };
  const std::wstring name = MutexNameOf(::GetCurrentProcessId());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.holder));
    ScopedHandle foreign;
    InstallerMutex earlier;
    if (c.holder == Holder::kForeignMutex) {
      // FALSE leaves the foreign mutex without an owning thread, so it takes the name and nothing
      // else.
      foreign.reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
    } else if (c.holder == Holder::kEarlierOwner) {
      earlier = InstallerMutex::Acquire();
      ASSERT_TRUE(earlier) << earlier.error();
    } else {
      foreign.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name.c_str()));
    }
    // One of the two is set in each case. The check also covers the branches that create a foreign
    // object without an assertion of their own.
    ASSERT_TRUE(foreign || earlier);

    InstallerMutex mutex = InstallerMutex::Acquire();
    EXPECT_FALSE(mutex);
    EXPECT_EQ(c.error, mutex.error());

    // A mapping under the name cannot be opened as a mutex, so this probe can tell that the holder
    // survived only when the holder is a mutex.
    if (c.holder != Holder::kMapping) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OwnOpenError());
    }
    // Only one of these two holds something in a given case, and giving up the empty one has no
    // effect, so no branch is needed.
    earlier.Release();
    foreign.reset();
    // The refused owner kept no handle: the name is free again.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OwnOpenError());
    // The object that was refused can acquire the name once it is free. Its destructor then clears
    // the way for the next case.
    mutex = InstallerMutex::Acquire();
    EXPECT_TRUE(mutex) << mutex.error();
  }
}

TEST(SuiteInstallerMutex, OwnersLeaveNoHandleOpenOnAnyPath) {
  { InstallerMutex warm_up = InstallerMutex::Acquire(); }
  // The owner before this line has already paid for whatever the process opens once and keeps, so
  // the two counts differ only by what the block below leaves open.
  const size_t before = CountOwnHandles();
  // A count of 0 here and at the end would pass the comparison without measuring anything.
  ASSERT_NE(0u, before);
  {
    InstallerMutex mutex = InstallerMutex::Acquire();
    ASSERT_TRUE(mutex) << mutex.error();
    // Tried while mutex holds the name, so the refused path is counted along with the moved and
    // the released one.
    InstallerMutex refused = InstallerMutex::Acquire();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), refused.error());
    InstallerMutex moved(std::move(mutex));
    moved.Release();
  }
  EXPECT_EQ(before, CountOwnHandles());
}

TEST(SuiteInstallerMutex, AnotherProcessFindsTheChildsMutexByItsIdWhileItIsHeld) {
  const struct {
    const wchar_t* actions;
    DWORD open_error;
  } cases[] = {
      {L"--wait", ERROR_FILE_NOT_FOUND},
      {L"--installer --wait", ERROR_SUCCESS},
      {L"--installer --release-installer --wait", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.actions));
    ChildProcess child;
    ASSERT_TRUE(child.Start(BinPath(L"suite_client.exe"), c.actions)) << Win32Error("ChildProcess::Start");
    const DWORD pid = child.pid();
    // The probe comes straight after Start, so it depends on the child having finished the actions
    // before --wait by then.
    EXPECT_EQ(c.open_error, OpenError(pid));
    child.Terminate();
    // A terminated child gets its handles closed by the system, so the name must be gone even in
    // the case where the child never released it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenError(pid));
  }
}

TEST(SuiteInstallerMutex, NoThreadOwnsIt) {
  // A marker nobody owns cannot be left abandoned by a thread that ends:
  // anyone who waits on it gets it at once.
  ChildProcess child;
  ASSERT_TRUE(child.Start(BinPath(L"suite_client.exe"), L"--installer --wait")) << Win32Error("ChildProcess::Start");
  // The child is still waiting while this runs, so a thread of it that owned the mutex would still
  // own it now.
  const ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, MutexNameOf(child.pid()).c_str()));
  ASSERT_TRUE(mutex) << Win32Error("OpenMutexW");
  // With a timeout of 0 the call only polls: a mutex owned by a live thread would give
  // WAIT_TIMEOUT. Success makes this thread the owner, hence the release that follows.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(mutex.get(), 0));
  ::ReleaseMutex(mutex.get());
}

}  // namespace
}  // namespace lumora::test
