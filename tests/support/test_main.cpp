// Every test process gets a temporary directory of its own (TMP/TEMP), so
// that dumps and scratch files of cases running side by side never meet.
//
// The cases run on a thread of their own, and the process ends only once
// every other thread of its own has ended. GoogleTest keeps its per-thread
// values (a thread's traces, where its results go) with a watcher thread for
// each thread that first records one, started then and waiting for that
// thread's end. A case that skips or traces just before the process ends
// left that watcher still starting while the process ended, and under load
// Wine's process now and then died of a Unix segmentation fault on the way
// out, after its case had passed or skipped. With the cases on a thread of
// their own, its watcher ends with it, before the process does.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "support/paths.h"

namespace {

void AppendHex(char*& at, DWORD value) {
  static const char kDigits[] = "0123456789ABCDEF";
  *at++ = '0';
  *at++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = kDigits[(value >> shift) & 0xF];
}

// A test process that dies of an exception, on any thread, must fail its
// case. Under Wine such a death otherwise goes to the automatic debugger,
// which ends the process with exit code 0, and CTest counts the crash as a
// pass. Nothing here allocates: the heap may be what broke.
LONG WINAPI FailTheCase(EXCEPTION_POINTERS* pointers) {
  char line[96] = "the test process died of exception ";
  char* at = line + std::strlen(line);
  AppendHex(at, pointers->ExceptionRecord->ExceptionCode);
  const char kAt[] = " at ";
  for (const char* c = kAt; *c; ++c) *at++ = *c;
  AppendHex(at, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pointers->ExceptionRecord->ExceptionAddress)));
  *at++ = '\n';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(at - line), &written, nullptr);
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI RunCases(void* result) {
  *static_cast<int*>(result) = RUN_ALL_TESTS();
  return 0;
}

// The ids of this process's threads other than the calling one.
std::vector<DWORD> OtherThreadsOfThisProcess() {
  std::vector<DWORD> ids;
  const lumora::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return ids;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId() && entry.th32ThreadID != ::GetCurrentThreadId())
      ids.push_back(entry.th32ThreadID);
  }
  return ids;
}

// Waits, within `milliseconds` in all, for the other threads of this
// process to end; how many are still running then. A case that leaves a
// thread blocked for good costs its process that long, and no more.
size_t WaitForOtherThreads(DWORD milliseconds) {
  const ULONGLONG give_up = ::GetTickCount64() + milliseconds;
  size_t running = 0;
  for (DWORD id : OtherThreadsOfThisProcess()) {
    const lumora::ScopedHandle thread(::OpenThread(SYNCHRONIZE, FALSE, id));
    if (!thread) continue;  // already gone
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now < give_up ? static_cast<DWORD>(give_up - now) : 0;
    if (::WaitForSingleObject(thread.get(), left) != WAIT_OBJECT_0) ++running;
  }
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  ::SetUnhandledExceptionFilter(&FailTheCase);
  testing::InitGoogleTest(&argc, argv);
  lumora::test::ScratchDir temp(L"tmp");
  ::SetEnvironmentVariableW(L"TMP", temp.path().c_str());
  ::SetEnvironmentVariableW(L"TEMP", temp.path().c_str());
  int result = 1;
  {
    const lumora::ScopedHandle cases(::CreateThread(nullptr, 0, &RunCases, &result, 0, nullptr));
    if (!cases) {
      std::fprintf(stderr, "the cases' thread could not be started: error %lu\n", ::GetLastError());
      return 1;
    }
    ::WaitForSingleObject(cases.get(), INFINITE);
  }
  const size_t running = WaitForOtherThreads(5000);
  if (running != 0) std::fprintf(stderr, "the test process ends with %zu other thread(s) running\n", running);
  return result;
}
