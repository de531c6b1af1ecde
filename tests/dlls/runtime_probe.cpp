// A small DLL built with the module's own C++ runtime support (MinGW:
// src/exports/runtime_support.cpp, wired into DllMain as the module wires
// it), so that tests can run threads through that runtime in ways the
// module's callbacks never offer: a thread that dies inside a catch block,
// many threads meeting at a function-local static that is not made yet.
// The first two exports and LastErrorAcrossCatch are thread procedures for CreateThread.
//
//   HoldCaughtException(event)   throws, catches, signals `event` from inside
//                                the catch block and sleeps there for ever
//   ReportCurrentException(any)  exits with 1 when std::current_exception()
//                                is not null on the calling thread, else 0
//   SlowStatic()                 what the calling thread finds in a static
//                                whose initializer takes 200 ms: kStaticMade
//                                once it is made
//   StaticThatThrowsFirst()      the same for a static whose first
//                                initializer run throws (after 200 ms):
//                                kStaticThrew for the call that met the throw
//   InitializerRuns(which)       how often the initializer of SlowStatic (0)
//                                or StaticThatThrowsFirst (1) has started
//   LastErrorAcrossCatch(value)  sets the last error to `value`, throws and
//                                catches, and answers the last error then
#include <windows.h>

#include <exception>

#include "exports/runtime_support.h"

namespace {

constexpr DWORD kStaticMade = 0x600D;
constexpr DWORD kStaticThrew = 0xBAD;

// Long enough that every other thread reaches the static's guard while the
// first one is still inside its initializer.
constexpr DWORD kInitializerMs = 200;

volatile LONG g_runs[2] = {};

struct SlowlyMade {
  SlowlyMade() {
    ::InterlockedIncrement(&g_runs[0]);
    ::Sleep(kInitializerMs);
    state = kStaticMade;
  }
  volatile DWORD state = 0;
};

struct ThrowsOnFirstRun {
  ThrowsOnFirstRun() {
    const LONG run = ::InterlockedIncrement(&g_runs[1]);
    ::Sleep(kInitializerMs);
    if (run == 1) throw run;
    state = kStaticMade;
  }
  volatile DWORD state = 0;
};

}  // namespace

extern "C" {

DWORD WINAPI SlowStatic() {
  static SlowlyMade made;
  return made.state;
}

DWORD WINAPI StaticThatThrowsFirst() {
  try {
    static ThrowsOnFirstRun made;
    return made.state;
  } catch (LONG) {
    return kStaticThrew;
  }
}

LONG WINAPI InitializerRuns(DWORD which) { return which < 2 ? g_runs[which] : -1; }

DWORD WINAPI HoldCaughtException(LPVOID event) {
  try {
    throw 42;
  } catch (...) {
    ::SetEvent(static_cast<HANDLE>(event));
    ::Sleep(INFINITE);
  }
  return 0;
}

// The throw is the thread's first use of the exception state (a fresh
// thread), where the runtime claims a record for it.
DWORD WINAPI LastErrorAcrossCatch(LPVOID value) {
  ::SetLastError(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(value)));
  try {
    throw 42;
  } catch (int) {
    return ::GetLastError();
  }
}

DWORD WINAPI ReportCurrentException(LPVOID) { return std::current_exception() != nullptr ? 1 : 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) lumora::runtime::ReserveThreadSlot();
  if (reason == DLL_THREAD_DETACH) {
    lumora::runtime::ReleaseThreadExceptionState();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    lumora::runtime::ReleaseRuntimeMemory();
  }
  return TRUE;
}

}  // extern "C"
