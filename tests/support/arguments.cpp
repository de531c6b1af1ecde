#include <windows.h>

#include "support/arguments.h"

namespace lumora::test {

std::vector<std::wstring> CommandLineWords() {
  std::vector<std::wstring> words;
  const wchar_t* at = ::GetCommandLineW();
  while (*at != L'\0') {
    while (*at == L' ' || *at == L'\t') ++at;
    if (*at == L'\0') break;
    std::wstring word;
    if (*at == L'"') {
      for (++at; *at != L'\0' && *at != L'"'; ++at) word += *at;
      if (*at == L'"') ++at;
    } else {
      for (; *at != L'\0' && *at != L' ' && *at != L'\t'; ++at) word += *at;
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace lumora::test
