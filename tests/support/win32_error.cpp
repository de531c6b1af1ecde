/*
 * Turns a failed call's name and error number into one line of text; the one-argument form passes
 * the thread's last error to the other.
 */
#include <windows.h>

#include "support/win32_error.h"

namespace lumora::test {

std::string Win32Error(const char* call) { return Win32Error(call, ::GetLastError()); }

std::string Win32Error(const char* call, DWORD error) {
  std::string message = std::string(call) + " failed with error " + std::to_string(error);
  char text[512] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof(text), nullptr);
  // FormatMessageA returns 0 when it has no text for the number, which leaves this empty and ends
  // the message at the number.
  std::string described(text, length);
  while (!described.empty() && (described.back() == '\n' || described.back() == '\r')) described.pop_back();
  if (!described.empty()) message += ": " + described;
  return message;
}

}  // namespace lumora::test
