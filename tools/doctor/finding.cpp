/*
 * Makes the pieces a report line consists of: the status word, the line itself, the system's text
 * for an error number, and an escaped form of text that could disturb the output. The functions
 * keep no state, and Line does not escape, so whoever prints a finding must call Printable.
 */
#include <windows.h>

#include "doctor/finding.h"

#include <cwchar>

#include "common/scoped_resource.h"

namespace lumora::doctor {

const wchar_t* StatusText(Status status) {
  switch (status) {
    case Status::kOk:
      return L"ok";
    case Status::kWarn:
      return L"warn";
    // Covers kFail, and a status added without a case of its own would also read as FAIL.
    default:
      return L"FAIL";
  }
}

Finding Line(const wchar_t* check, Status status, const std::wstring& finding, const std::wstring& advice) {
  Finding line;
  line.check = check;
  line.status = status;
  line.finding = finding;
  if (status != Status::kOk) line.advice = advice;
  return line;
}

std::wstring Win32ErrorText(DWORD error) {
  std::wstring text = L"error " + std::to_wstring(error);
  wchar_t* message = nullptr;
  // The system allocates the text and stores its address in `message`, hence the cast of a pointer
  // to a pointer and the LocalFree below. Inserts are ignored because no arguments are passed for
  // placeholders such as %1.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    // System messages usually end in a line break, which would split the report line inside the
    // brackets.
    std::wstring said(message, length);
    while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' || said.back() == L' ')) said.pop_back();
    if (!said.empty()) text += L" (" + said + L")";
  }
  if (message != nullptr) ::LocalFree(message);
  return text;
}

std::wstring Printable(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool reorders = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
    if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (control || reorders) {
      wchar_t escaped[8] = {};
      std::swprintf(escaped, 8, L"\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace lumora::doctor
