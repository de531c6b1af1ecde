// The WER runtime-exception-module types.
//
// MinGW-w64's werapi.h does not compile on its own and lays out
// WER_RUNTIME_EXCEPTION_INFORMATION without the members the current Windows
// SDK has (bIsFatal, dwReserved), so with MinGW the types are declared here,
// as the SDK declares them; MSVC takes the SDK's own header.
#pragma once

#include <windows.h>

#if defined(_MSC_VER)
#include <werapi.h>
#else
extern "C" {

typedef struct _WER_RUNTIME_EXCEPTION_INFORMATION {
  DWORD dwSize;
  HANDLE hProcess;
  HANDLE hThread;
  EXCEPTION_RECORD exceptionRecord;
  CONTEXT context;
  PCWSTR pwszReportId;
  BOOL bIsFatal;
  DWORD dwReserved;
} WER_RUNTIME_EXCEPTION_INFORMATION, *PWER_RUNTIME_EXCEPTION_INFORMATION;

typedef HRESULT(WINAPI* PFN_WER_RUNTIME_EXCEPTION_EVENT)(PVOID pContext,
                                                         const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation,
                                                         BOOL* pbOwnershipClaimed, PWSTR pwszEventName, PDWORD pchSize,
                                                         PDWORD pdwSignatureCount);

typedef HRESULT(WINAPI* PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE)(
    PVOID pContext, const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation, DWORD dwIndex, PWSTR pwszName,
    PDWORD pchName, PWSTR pwszValue, PDWORD pchValue);

typedef HRESULT(WINAPI* PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH)(
    PVOID pContext, const PWER_RUNTIME_EXCEPTION_INFORMATION pExceptionInformation, BOOL* pbIsCustomDebugger,
    PWSTR pwszDebuggerLaunch, PDWORD pchDebuggerLaunch, BOOL* pbIsDebuggerAutolaunch);

}  // extern "C"
#endif
