// A stand-in for dbghelp.dll that tests place in the suite's installation
// directory. Each MiniDumpWriteDump call appends one line with its arguments
// to the log file named by LUMORA_TEST_DBGHELP_LOG:
//
//   call=N type=0x... pid=... process=0x... file=0x... position=... thread=...
//   client=0|1 code=0x... address=0x... eip=0x... streams=0x... callback=0x...
//   forwarded=0|1 result=0|1
//
// (N counts the calls of this loaded instance; position is the file's
// offset at entry; code, address and eip come from the exception pointers,
// read only when they are the caller's own.) Behaviour, read on every call:
//
//   LUMORA_TEST_DBGHELP_FAIL=N     the first N calls of the instance write a
//                                  "<tag> call=N type=0x... failed" line into
//                                  the dump file and return FALSE
//   LUMORA_TEST_DBGHELP_FORWARD=1  other calls go to the system's dbghelp.dll,
//                                  loaded by full path for that call only;
//                                  without it they write "<tag> call=N
//                                  type=0x... written" and return TRUE at once
//   LUMORA_TEST_DBGHELP_TAG=text   the <tag> of those lines
#include <windows.h>

// This module is the definition of MiniDumpWriteDump, not an importer of it.
#define _IMAGEHLP_SOURCE_
#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/scoped_resource.h"

// This module is loaded and freed once per write, and the tests count the
// process's handles and heap around every write: nothing of it may outlive
// an unload. Hence plain buffers (the C++ library's strings would pull in a
// thread runtime) and no exceptions (the stand-in's compile options in
// tests/CMakeLists.txt say why).
namespace {

constexpr DWORD kTextCapacity = 1024;

HMODULE g_self = nullptr;
LONG g_calls = 0;

using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

// The variable's value, or the empty text when it is unset or too long.
void Variable(const wchar_t* name, wchar_t (&value)[kTextCapacity]) {
  const DWORD length = ::GetEnvironmentVariableW(name, value, kTextCapacity);
  if (length == 0 || length >= kTextCapacity) value[0] = L'\0';
}

void Append(HANDLE file, const char* text) {
  DWORD written = 0;
  ::WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void AppendToLog(const char* line) {
  wchar_t log[kTextCapacity] = {};
  Variable(L"LUMORA_TEST_DBGHELP_LOG", log);
  if (log[0] == L'\0') return;
  const lumora::ScopedFileHandle file(::CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  Append(file.get(), line);
}

void WriteMarker(HANDLE file, LONG call, MINIDUMP_TYPE type, const char* outcome) {
  wchar_t tag[kTextCapacity] = {};
  Variable(L"LUMORA_TEST_DBGHELP_TAG", tag);
  char narrow_tag[kTextCapacity] = {};
  for (DWORD i = 0; i + 1 < kTextCapacity && tag[i] != L'\0'; ++i) {
    narrow_tag[i] = tag[i] < 0x80 ? static_cast<char>(tag[i]) : '?';
  }
  char line[kTextCapacity + 128] = {};
  std::snprintf(line, sizeof(line), "%s call=%ld type=0x%lX %s\n", narrow_tag, call, static_cast<unsigned long>(type),
                outcome);
  Append(file, line);
}

// 1 when the system's dbghelp answered, 0 when it could not be reached (or
// the system handed back this very module).
int Forward(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION exception,
            PMINIDUMP_USER_STREAM_INFORMATION streams, PMINIDUMP_CALLBACK_INFORMATION callback, BOOL* result) {
  wchar_t path[MAX_PATH + 16] = {};
  UINT length = ::GetSystemWow64DirectoryW(path, MAX_PATH);
  if (length == 0) length = ::GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  std::wcscat(path, L"\\dbghelp.dll");
  const lumora::ScopedModule system(::LoadLibraryW(path));
  if (!system) return 0;
  int forwarded = 0;
  if (system.get() != g_self) {
    auto* real = reinterpret_cast<MiniDumpWriteDumpFunction*>(
        reinterpret_cast<void*>(::GetProcAddress(system.get(), "MiniDumpWriteDump")));
    if (real != nullptr) {
      *result = real(process, pid, file, type, exception, streams, callback);
      forwarded = 1;
    }
  }
  return forwarded;
}

}  // namespace

extern "C" BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE type,
                                         PMINIDUMP_EXCEPTION_INFORMATION exception,
                                         PMINIDUMP_USER_STREAM_INFORMATION streams,
                                         PMINIDUMP_CALLBACK_INFORMATION callback) {
  const LONG call = ::InterlockedIncrement(&g_calls);
  LARGE_INTEGER position = {};
  ::SetFilePointerEx(file, position, &position, FILE_CURRENT);

  DWORD code = 0;
  void* address = nullptr;
  DWORD eip = 0;
  if (exception != nullptr && !exception->ClientPointers && exception->ExceptionPointers != nullptr) {
    if (const EXCEPTION_RECORD* record = exception->ExceptionPointers->ExceptionRecord) {
      code = record->ExceptionCode;
      address = record->ExceptionAddress;
    }
    if (const CONTEXT* context = exception->ExceptionPointers->ContextRecord) eip = context->Eip;
  }

  wchar_t setting[kTextCapacity] = {};
  Variable(L"LUMORA_TEST_DBGHELP_FAIL", setting);
  const long failing_calls = std::wcstol(setting, nullptr, 10);
  Variable(L"LUMORA_TEST_DBGHELP_FORWARD", setting);
  const bool forward = std::wcscmp(setting, L"1") == 0;

  BOOL result = FALSE;
  int forwarded = 0;
  if (call <= failing_calls) {
    WriteMarker(file, call, type, "failed");
  } else if (forward) {
    forwarded = Forward(process, pid, file, type, exception, streams, callback, &result);
  } else {
    WriteMarker(file, call, type, "written");
    result = TRUE;
  }

  char line[512] = {};
  std::snprintf(line, sizeof(line),
                "call=%ld type=0x%lX pid=%lu process=%p file=%p position=%lld thread=%lu client=%d code=0x%lX "
                "address=%p eip=0x%lX streams=%p callback=%p forwarded=%d result=%d\n",
                call, static_cast<unsigned long>(type), static_cast<unsigned long>(pid), process, file,
                static_cast<long long>(position.QuadPart),
                static_cast<unsigned long>(exception ? exception->ThreadId : 0),
                exception ? static_cast<int>(exception->ClientPointers) : -1, static_cast<unsigned long>(code), address,
                static_cast<unsigned long>(eip), static_cast<void*>(streams), static_cast<void*>(callback), forwarded,
                result ? 1 : 0);
  AppendToLog(line);
  if (!result) ::SetLastError(ERROR_WRITE_FAULT);
  return result;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
