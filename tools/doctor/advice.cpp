#include <windows.h>

#include "doctor/advice.h"

namespace lumora::doctor {

std::wstring RegCommand(const wchar_t* verb, const RegistryPlace& place, const std::wstring& key,
                        const std::wstring& name, const std::wstring& rest) {
  for (const wchar_t c : name) {
    if (c < 0x20 || c == L'"') return L"open " + place.hive + L"\\" + key + L" in regedit and fix the value there";
  }
  // A backslash before the closing quote would escape it.
  std::wstring quoted = name;
  if (!quoted.empty() && quoted.back() == L'\\') quoted += L'\\';
  return std::wstring(L"reg ") + verb + L" \"" + place.hive + L"\\" + key + L"\" /v \"" + quoted + L"\"" +
         (rest.empty() ? L"" : L" " + rest) + L" /f" + place.flag;
}

}  // namespace lumora::doctor
