// The library that import_probe.dll imports: where the loader finds it shows
// where a loaded library's own imports are looked for.
#include <windows.h>

extern "C" __declspec(dllexport) int ImportDependencyProbeValue() { return 42; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
