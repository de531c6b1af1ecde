// A DLL that records, in every process that loads it, whether that
// process's token is elevated: one line "elevated=0" or "elevated=1" added
// to the file named by LUMORA_ELEVATION_MARKER. Planted under the name of a
// DLL a program loads (bcrypt.dll, dbghelp.dll, a registered module), it
// shows which process ran code that someone else chose, and with what
// rights. It exports the one function of bcrypt.dll this suite's programs
// import, so that a program that imports it still starts.
#include <windows.h>

#include "common/scoped_resource.h"

extern "C" LONG WINAPI BCryptGenRandom(void*, BYTE*, ULONG, ULONG) {
  return static_cast<LONG>(0xC00000BBL);  // STATUS_NOT_SUPPORTED
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"LUMORA_ELEVATION_MARKER", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  HANDLE raw = nullptr;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  const char* line = "elevated=?\n";
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    const lumora::ScopedHandle token(raw);
    if (::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size))
      line = elevation.TokenIsElevated != 0 ? "elevated=1\n" : "elevated=0\n";
  }
  const lumora::ScopedFileHandle file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) ::WriteFile(file.get(), line, 11, &written, nullptr);
  return TRUE;
}
