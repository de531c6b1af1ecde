// A module whose file version (11.1.0.9999) differs from its product
// version, as the suite's launcher's does.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
