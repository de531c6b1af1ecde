// A stand-in for the module with exactly the three callbacks WER looks up,
// whose line names no program: "" -pid=%ld ..., the line a module gives
// when it found no reporter. It claims every crash and writes no dump.
#include <windows.h>

#include <cwchar>

#include "common/wer.h"

extern "C" {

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
  static const wchar_t kLine[] = L"\"\" -pid=%ld -tid=1 -event=%ld";
  constexpr DWORD kLength = sizeof(kLine) / sizeof(kLine[0]);
  if (*size < kLength) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(buffer, kLine, kLength);
  *size = kLength;
  *custom = TRUE;
  *autolaunch = TRUE;
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
