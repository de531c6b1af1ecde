#include <windows.h>

#include "doctor/report.h"

#include <cwchar>

namespace lumora::doctor {

namespace {

std::wstring JsonString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'"':
        out += L"\\\"";
        break;
      case L'\\':
        out += L"\\\\";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\t':
        out += L"\\t";
        break;
      default:
        if (c < 0x20) {
          wchar_t escaped[8] = {};
          std::swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + L"\"";
}

std::wstring Padded(std::wstring text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), L' ');
  return text;
}

}  // namespace

std::vector<std::wstring> TextReport(const Findings& findings, const std::vector<std::wstring>& transcript) {
  size_t width = 0;
  for (const Finding& finding : findings) width = finding.check.size() > width ? finding.check.size() : width;
  std::vector<std::wstring> lines;
  bool transcript_shown = transcript.empty();
  for (const Finding& finding : findings) {
    if (!transcript_shown && finding.check.compare(0, 9, L"simulate.") == 0) {
      for (const std::wstring& line : transcript) lines.push_back(L"      host: " + line);
      transcript_shown = true;
    }
    lines.push_back(Padded(StatusText(finding.status), 6) + Padded(finding.check, width + 2) + finding.finding);
    if (finding.status != Status::kOk && !finding.advice.empty())
      lines.push_back(std::wstring(6 + width + 2, L' ') + L"what to do: " + finding.advice);
  }
  if (!transcript_shown) {
    for (const std::wstring& line : transcript) lines.push_back(L"      host: " + line);
  }
  size_t fails = 0, warns = 0;
  for (const Finding& finding : findings) {
    if (finding.status == Status::kFail) ++fails;
    if (finding.status == Status::kWarn) ++warns;
  }
  lines.push_back(L"result: " + std::to_wstring(fails) + L" FAIL, " + std::to_wstring(warns) + L" warn, " +
                  std::to_wstring(findings.size() - fails - warns) + L" ok");
  return lines;
}

std::wstring JsonReport(const Findings& findings) {
  std::wstring out = L"[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& finding = findings[i];
    out += i == 0 ? L"\n" : L",\n";
    out += L"  {\"check\": " + JsonString(finding.check) + L", \"status\": " + JsonString(StatusText(finding.status)) +
           L", \"finding\": " + JsonString(finding.finding) + L", \"advice\": " + JsonString(finding.advice) + L"}";
  }
  return out + L"\n]";
}

int ExitCodeOf(const Findings& findings) {
  for (const Finding& finding : findings) {
    if (finding.status == Status::kFail) return 1;
  }
  return 0;
}

}  // namespace lumora::doctor
