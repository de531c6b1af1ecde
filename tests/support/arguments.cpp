/*
 * Splits the command line into words with a single scanner, which CommandLineWords calls until
 * only blanks are left, and looks options up by prefix.
 */
#include <windows.h>

#include "support/arguments.h"

namespace lumora::test {

bool NextWord(const wchar_t*& rest, std::wstring& word) {
  while (*rest == L' ' || *rest == L'\t') ++rest;
  if (*rest == L'\0') return false;
  word.clear();
  // Quotes count only at the start of a word: "a b" in quotes is one word, while --x="a b" splits
  // at the blank.
  if (*rest == L'"') {
    for (++rest; *rest != L'\0' && *rest != L'"'; ++rest) word += *rest;
    if (*rest == L'"') ++rest;
  } else {
    for (; *rest != L'\0' && *rest != L' ' && *rest != L'\t'; ++rest) word += *rest;
  }
  return true;
}

std::vector<std::wstring> CommandLineWords() {
  std::vector<std::wstring> words;
  const wchar_t* rest = ::GetCommandLineW();
  std::wstring word;
  while (NextWord(rest, word)) words.push_back(word);
  return words;
}

bool FindOption(const std::vector<std::wstring>& words, const std::wstring& prefix, std::wstring& value) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].compare(0, prefix.size(), prefix) == 0) {
      value = words[i].substr(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace lumora::test
