// A small DLL built with the module's own C++ runtime support (MinGW:
// src/exports/runtime_support.cpp, wired into DllMain as the module wires
// it), so that tests can run threads through that runtime in ways the
// module's callbacks never offer: a thread that dies inside a catch block.
// Both exports are thread procedures for CreateThread.
//
//   HoldCaughtException(event)   throws, catches, signals `event` from inside
//                                the catch block and sleeps there for ever
//   ReportCurrentException(any)  exits with 1 when std::current_exception()
//                                is not null on the calling thread, else 0
#include <windows.h>

#include <exception>

#include "exports/runtime_support.h"

extern "C" {

DWORD WINAPI HoldCaughtException(LPVOID event) {
  try {
    throw 42;
  } catch (...) {
    ::SetEvent(static_cast<HANDLE>(event));
    ::Sleep(INFINITE);
  }
  return 0;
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
