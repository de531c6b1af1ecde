// Loaded into a program before its first instruction (see
// OrdinaryHostTokenInChildren): the program's own module then sees the
// ordinary token of an unelevated program, for the rest of its life.
#include <windows.h>

#include "support/trust_rig.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Never destroyed: the process ends with it in place.
    static auto* presented = new lumora::test::ScopedOrdinaryHostToken(::GetModuleHandleW(nullptr));
    (void)presented;
  }
  return TRUE;
}
