// The doctor's command line: its switches, read and checked for sense before
// anything is looked at.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::doctor {

inline constexpr DWORD kDefaultBuffer = 1024;
inline constexpr DWORD kLargestBuffer = 32767;  // the longest command line Windows starts

struct Options {
  std::wstring dll;
  bool json = false;
  DWORD pid = 0;
  std::wstring simulate;
  bool launch = false;
  bool buffer_given = false;
  DWORD buffer = kDefaultBuffer;
  std::wstring registry_from;
  std::wstring save_settings;  // write this machine's settings to the file, nothing else
  std::wstring settings_from;  // judge the settings another machine saved, here
  bool help = false;
  bool version = false;
};

// The one-line usage and the help text.
extern const wchar_t kUsage[];
extern const wchar_t kHelp[];

// Empty when the words make sense together; the one-line complaint otherwise.
// Each switch may be given once. Only the words are read: whether a --dll
// file or a --pid process is there is asked by the run.
std::wstring ParseOptions(const std::vector<std::wstring>& words, Options& options);

// Whether --json is among the words, for a complaint about the others.
bool WantsJson(const std::vector<std::wstring>& words);

}  // namespace lumora::doctor
