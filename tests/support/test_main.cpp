// Every test process gets a temporary directory of its own (TMP/TEMP), so
// that dumps and scratch files of cases running side by side never meet.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  ::SetUnhandledExceptionFilter(&FailTheCase);
  testing::InitGoogleTest(&argc, argv);
  lumora::test::ScratchDir temp(L"tmp");
  ::SetEnvironmentVariableW(L"TMP", temp.path().c_str());
  ::SetEnvironmentVariableW(L"TEMP", temp.path().c_str());
  return RUN_ALL_TESTS();
}
