// A stand-in for the module with the three callbacks WER looks up, whose
// debugger-launch answer the test scripts beforehand: for host-play cases
// that need an answer the real module never gives (a line written without
// its terminator, a line with a conversion too many).
//
//   ScriptLaunchAnswer(text, written, size_back)
//     the next debugger-launch call copies the first `written` characters of
//     `text` into WER's buffer (no terminator unless `text` holds one there),
//     gives back `size_back` as the size and answers S_OK
//
// The ownership callback claims every crash; the signature callback answers
// S_OK and writes nothing.
#include <windows.h>

#include <cstring>

#include "common/wer.h"

namespace {

wchar_t g_text[1024] = {};
DWORD g_written = 0;
DWORD g_size_back = 0;

}  // namespace

extern "C" {

void WINAPI ScriptLaunchAnswer(LPCWSTR text, DWORD written, DWORD size_back) {
  g_written = written < 1024 ? written : 1024;
  std::memcpy(g_text, text, g_written * sizeof(wchar_t));
  g_size_back = size_back;
}

HRESULT WINAPI OutOfProcessExceptionEventCallback(PVOID, const PWER_RUNTIME_EXCEPTION_INFORMATION, BOOL* claimed, PWSTR,
                                                  PDWORD, PDWORD signature_count) {
  *claimed = TRUE;
  *signature_count = 0;
  return S_OK;
}

HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(PVOID, const PWER_RUNTIME_EXCEPTION_INFORMATION, DWORD,
                                                           PWSTR, PDWORD, PWSTR, PDWORD) {
  return S_OK;
}

HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const PWER_RUNTIME_EXCEPTION_INFORMATION,
                                                                BOOL* custom, PWSTR buffer, PDWORD size,
                                                                BOOL* autolaunch) {
  *custom = TRUE;
  *autolaunch = TRUE;
  if (g_written > *size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, g_text, g_written * sizeof(wchar_t));
  *size = g_size_back;
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
