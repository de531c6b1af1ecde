/*
 * Builds and takes apart command lines by the quoting rules of CommandLineToArgvW, so that words
 * joined here come back unchanged as arguments. FindOption then picks a prefixed value out of the
 * split words.
 */
#include <windows.h>

#include <shellapi.h>

#include "host_play/command_line.h"

#include "common/scoped_resource.h"

namespace lumora::host_play {

std::wstring QuoteArgument(const std::wstring& argument) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote: there 2n mean n, and
    // the odd one makes the quote literal.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring JoinArguments(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    line += QuoteArgument(argument);
  }
  return line;
}

// A blank line and a failed split both give an empty list.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> words;
  // For an empty line CommandLineToArgvW answers with this program's path.
  if (line.find_first_not_of(L" \t") == std::wstring::npos) return words;
  int count = 0;
  const ScopedLocalMemory argv(::CommandLineToArgvW(line.c_str(), &count));
  if (!argv) return words;
  const auto* const arguments = static_cast<const LPWSTR*>(argv.get());
  for (int i = 0; i < count; ++i) words.emplace_back(arguments[i]);
  return words;
}

std::vector<std::wstring> ThisCommandLine() { return SplitCommandLine(::GetCommandLineW()); }

// The search skips word 0, the program's name, and the first match wins. With prefix -exp= the
// word -exp=12 gives 12; without a match, value is left untouched.
bool FindOption(const std::vector<std::wstring>& words, const std::wstring& prefix, std::wstring& value) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].compare(0, prefix.size(), prefix) == 0) {
      value = words[i].substr(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace lumora::host_play
