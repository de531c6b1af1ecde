// A library with one import of a project library (import_dependency_probe.dll),
// for tests of where the loader may take a loaded library's imports from.
#include <windows.h>

extern "C" __declspec(dllimport) int ImportDependencyProbeValue();

extern "C" __declspec(dllexport) int ImportProbeValue() { return ImportDependencyProbeValue(); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
