/*
 * Builds the repair advice attached to a Finding: commands to paste, or an instruction to use
 * regedit where the text cannot go on a command line. AddRegAdd and AddRegDelete test their parts
 * with SafeOnCommandLine, then either quote them and pass the command to AddCommand or fall back
 * to the regedit wording. The line's status must be set before these calls, because AddCommand
 * looks at it.
 */
#include <windows.h>

#include "doctor/advice.h"

#include "lumora_version.h"

namespace lumora::doctor {

const wchar_t kModuleProductCode[] = LUMORA_PRODUCT_CODE_WIDE;

namespace {

std::wstring KeyText(const RegistryPlace& place, const std::wstring& key) { return place.hive + L"\\" + key; }

// Said once per line, whatever number of values it concerns.
void AddRegeditInstruction(Finding& line, const RegistryPlace& place, const std::wstring& key, const wchar_t* what) {
  const std::wstring instruction = L"open " + KeyText(place, key) + L" in regedit and " + what +
                                   L" there (its name or data holds characters a shell would expand, so no command "
                                   L"is given for it)";
  // Several values of one key give the same sentence, so a sentence that is already in the advice
  // is not added again.
  if (line.advice.find(instruction) != std::wstring::npos) return;
  line.advice += (line.advice.empty() ? L"" : L"; ") + instruction;
}

bool IsNumber(const std::wstring& text) {
  // Empty data is not a number, so AddRegAdd writes it as a pair of quotes and /d keeps an
  // argument.
  if (text.empty()) return false;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

}  // namespace

bool SafeOnCommandLine(const std::wstring& text) {
  for (const wchar_t c : text) {
    // Covers the control characters below the space, DEL and the range 0x80 to 0x9F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::wstring(L"%!$`^\"").find(c) != std::wstring::npos) return false;
    // What reorders or hides text on a terminal may show another command
    // than the one pasted.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F) return false;
  }
  return true;
}

std::wstring Quoted(const std::wstring& text) {
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
  return L"\"" + text + std::wstring(trailing, L'\\') + L"\"";
}

void AddCommand(Finding& line, const std::wstring& command, bool elevated) {
  // A line that is Ok needs no repair, so callers may offer a command without testing the status
  // first.
  if (line.status == Status::kOk) return;
  line.commands.push_back({command, elevated, {}});
}

void AddRegAdd(Finding& line, const RegistryPlace& place, const std::wstring& key, const std::wstring& name,
               const wchar_t* type, const std::wstring& data, bool elevated) {
  // The type goes in unquoted and untested, so it has to be a plain type name such as REG_SZ.
  if (!SafeOnCommandLine(key) || !SafeOnCommandLine(name) || !SafeOnCommandLine(data)) {
    AddRegeditInstruction(line, place, key, L"set the value");
    return;
  }
  AddCommand(line,
             L"reg add " + Quoted(KeyText(place, key)) + L" /v " + Quoted(name) + L" /t " + type + L" /d " +
                 (IsNumber(data) ? data : Quoted(data)) + L" /f" + place.flag,
             elevated);
}

void AddRegDelete(Finding& line, const RegistryPlace& place, const std::wstring& key, const std::wstring& name,
                  bool elevated) {
  if (!SafeOnCommandLine(key) || !SafeOnCommandLine(name)) {
    AddRegeditInstruction(line, place, key, L"delete the value");
    return;
  }
  AddCommand(line, L"reg delete " + Quoted(KeyText(place, key)) + L" /v " + Quoted(name) + L" /f" + place.flag,
             elevated);
}

// msiexec's repair switch /fa is not what every Windows Installer runs;
// the reinstall properties on /i repair wherever the package is known.
void AddRepair(Finding& line) {
  AddCommand(line, std::wstring(L"msiexec /i ") + kModuleProductCode + L" REINSTALL=ALL REINSTALLMODE=amus", true);
}

}  // namespace lumora::doctor
