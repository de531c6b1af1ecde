// Assertion messages that name the failed call and its error:
//
//   ASSERT_TRUE(file) << Win32Error("CreateFileW");
//   -> "CreateFileW failed with error 2: The system cannot find the file specified."
#pragma once

#include <windows.h>

#include <string>

namespace lumora::test {

// `call`, the error (GetLastError() as it stands when this is called,
// unless given) and the system's text for it.
std::string Win32Error(const char* call);
std::string Win32Error(const char* call, DWORD error);

}  // namespace lumora::test
