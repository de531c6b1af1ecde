/*
 * Builds the report's findings and the pieces of text they are made of: status words, file and
 * folder names, registry type names, joined lists and Windows error texts. The functions share no
 * state and each returns a new string, a literal or a Finding. Printable makes text from elsewhere
 * fit to show on one line.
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
    case Status::kNotChecked:
      return L"skip";
    default:
      return L"FAIL";
  }
}

// Advice given with kOk is dropped, so a caller may pass it whatever the status.
Finding Line(Check check, Status status, const std::wstring& finding, const std::wstring& advice) {
  Finding line;
  line.check = CheckName(check);
  line.status = status;
  line.finding = finding;
  if (status != Status::kOk) line.advice = advice;
  return line;
}

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
// name.
std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring DirectoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return L"REG_SZ";
    case REG_EXPAND_SZ:
      return L"REG_EXPAND_SZ";
    case REG_BINARY:
      return L"REG_BINARY";
    case REG_DWORD:
      return L"REG_DWORD";
    case REG_MULTI_SZ:
      return L"REG_MULTI_SZ";
    case REG_QWORD:
      return L"REG_QWORD";
    default:
      return L"type " + std::to_wstring(type);
  }
}

std::wstring Joined(const std::vector<std::wstring>& parts, const wchar_t* separator) {
  std::wstring text;
  // The separator depends on the text so far, not on the position: an empty first part adds none,
  // while an empty one later still does.
  for (const std::wstring& part : parts) text += (text.empty() ? L"" : separator) + part;
  return text;
}

std::wstring Win32ErrorText(DWORD error) {
  std::wstring text = L"error " + std::to_wstring(error);
  wchar_t* message = nullptr;
  // Inserts are ignored because some system messages hold %1 and no arguments are passed. The
  // buffer is allocated by the call and must go back through LocalFree.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    // System messages end in a line break, which would split the report's line.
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
      // Six characters and the terminator need seven places, as one wchar_t here never exceeds
      // four hex digits.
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
