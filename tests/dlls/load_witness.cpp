// A module that leaves a file behind when it is loaded: the file named by
// LUMORA_LOAD_WITNESS, if set. It shows that a process ran a DLL's code,
// where asking the process afterwards could not (the load and the free may
// both be over by then).
#include <windows.h>

#include "common/scoped_resource.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"LUMORA_LOAD_WITNESS", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  const lumora::ScopedFileHandle file(
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return TRUE;
}
