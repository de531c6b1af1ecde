// lumorawer-doctor.exe: what would happen to a crash of the Lumora suite on
// this machine right now, and why. Read-only: it registers nothing and
// changes no setting.
//
//   lumorawer-doctor [--dll PATH] [--json] [--pid N]
//                    [--simulate IMAGE [--launch] [--buffer N]]
//                    [--registry-from KEY]
//
//   --dll PATH           the module to check (default: lumorawer.dll beside
//                        this program)
//   --json               one JSON document instead of text lines
//   --pid N              also compare the temporary directory's free space
//                        with that process's committed memory
//   --simulate IMAGE     crash a copy of this program named IMAGE and play
//                        WER's host for it with the module (no WER involved)
//   --launch             with --simulate: start the line the module gives
//                        (its output goes to standard error with --json)
//   --buffer N           with --simulate: the debugger-launch buffer WER
//                        passes, in characters (default 1024)
//   --registry-from KEY  read HKEY_LOCAL_MACHINE from HKCU\KEY\HKLM and
//                        HKEY_CURRENT_USER from HKCU\KEY\HKCU: a customer's
//                        exported settings imported there, checked without
//                        touching this machine's own
//
// Exit code: 0 when no line is FAIL, 1 when one is, 2 for bad usage.
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/text.h"
#include "doctor/checks.h"
#include "doctor/pe_file.h"
#include "doctor/report.h"
#include "doctor/simulate.h"
#include "host_play/output_line.h"

namespace {

using lumora::host_play::WriteOutputLine;

struct Options {
  std::wstring dll;
  bool json = false;
  DWORD pid = 0;
  std::wstring simulate;
  bool launch = false;
  DWORD buffer = 1024;
  std::wstring registry_from;
};

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> words;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return words;
  for (int i = 1; i < count; ++i) words.push_back(argv[i]);
  ::LocalFree(argv);
  return words;
}

bool ParseNumber(const std::wstring& text, DWORD& out) {
  if (text.empty()) return false;
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text.c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') return false;
  out = static_cast<DWORD>(value);
  return true;
}

// Empty when the words make sense; the one-line complaint otherwise.
std::wstring Parse(const std::vector<std::wstring>& words, Options& options) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    auto value = [&](std::wstring& out) {
      if (i + 1 >= words.size()) return false;
      out = words[++i];
      return true;
    };
    std::wstring text;
    if (word == L"--json") {
      options.json = true;
    } else if (word == L"--launch") {
      options.launch = true;
    } else if (word == L"--dll") {
      if (!value(options.dll)) return L"--dll needs a path";
    } else if (word == L"--simulate") {
      if (!value(options.simulate) || options.simulate.empty() ||
          options.simulate.find_first_of(L"\\/:") != std::wstring::npos)
        return L"--simulate needs an image name such as tavi.exe";
    } else if (word == L"--pid") {
      if (!value(text) || !ParseNumber(text, options.pid) || options.pid == 0) return L"--pid needs a process id";
    } else if (word == L"--buffer") {
      if (!value(text) || !ParseNumber(text, options.buffer) || options.buffer == 0)
        return L"--buffer needs a number of characters";
    } else if (word == L"--registry-from") {
      if (!value(options.registry_from) || options.registry_from.empty()) return L"--registry-from needs a key";
    } else {
      return L"unknown switch " + word;
    }
  }
  if ((options.launch || options.buffer != 1024) && options.simulate.empty())
    return L"--launch and --buffer go with --simulate";
  return {};
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? std::wstring(full, length) : path;
}

std::wstring BesideThisProgram(const wchar_t* file_name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const lumora::PathParts own = lumora::SplitAtLastBackslash(self);
  return own.has_backslash ? own.directory + L"\\" + file_name : std::wstring(file_name);
}

// Both predefined keys of this process point into KEY for the whole run.
bool RedirectRegistry(const std::wstring& key, lumora::ScopedRegKey& machine, lumora::ScopedRegKey& user) {
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, (key + L"\\HKLM").c_str(), 0, KEY_READ, machine.put()) != ERROR_SUCCESS ||
      ::RegOpenKeyExW(HKEY_CURRENT_USER, (key + L"\\HKCU").c_str(), 0, KEY_READ, user.put()) != ERROR_SUCCESS) {
    return false;
  }
  return ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine.get()) == ERROR_SUCCESS &&
         ::RegOverridePredefKey(HKEY_CURRENT_USER, user.get()) == ERROR_SUCCESS;
}

int Usage(const std::wstring& complaint) {
  WriteOutputLine(L"lumorawer-doctor: " + complaint +
                  L" (usage: lumorawer-doctor [--dll PATH] [--json] [--pid N] [--simulate IMAGE [--launch] "
                  L"[--buffer N]] [--registry-from KEY])");
  return 2;
}

int Run() {
  const std::vector<std::wstring> words = Arguments();
  if (words.size() == 1 && words[0] == lumora::doctor::kCrashingCopySwitch) lumora::doctor::RunAsCrashingCopy();

  Options options;
  const std::wstring complaint = Parse(words, options);
  if (!complaint.empty()) return Usage(complaint);
  if (!options.dll.empty()) {
    options.dll = FullPath(options.dll);
    const lumora::doctor::PeFacts facts = lumora::doctor::ReadPeFacts(options.dll);
    if (!facts.opened || !facts.is_image || !facts.is_dll) return Usage(options.dll + L" is not a DLL");
  } else {
    options.dll = BesideThisProgram(L"lumorawer.dll");
  }

  lumora::ScopedRegKey machine;
  lumora::ScopedRegKey user;
  if (!options.registry_from.empty() && !RedirectRegistry(options.registry_from, machine, user))
    return Usage(L"HKCU\\" + options.registry_from + L" has no HKLM and HKCU subkeys");

  using namespace lumora::doctor;
  Findings findings;
  auto add = [&findings](Findings more) {
    for (Finding& finding : more) findings.push_back(std::move(finding));
  };
  add(CheckModuleFile(options.dll));
  add(CheckRegistration(options.dll));
  add(CheckWerItself());
  add(CheckInstallation(options.dll));
  add(CheckDumpPolicy(options.pid));
  std::vector<std::wstring> transcript;
  if (!options.simulate.empty()) {
    SimulateOptions simulate;
    simulate.image = options.simulate;
    simulate.dll = options.dll;
    simulate.launch = options.launch;
    simulate.buffer = options.buffer;
    simulate.quiet_launch = options.json;
    add(Simulate(simulate, transcript));
  }

  if (options.json) {
    WriteOutputLine(JsonReport(findings));
  } else {
    WriteOutputLine(L"lumorawer-doctor: what would happen to a crash of the Lumora suite here, and why");
    for (const std::wstring& line : TextReport(findings, transcript)) WriteOutputLine(line);
  }
  if (!options.registry_from.empty()) {
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  }
  return ExitCodeOf(findings);
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (...) {
    WriteOutputLine(L"lumorawer-doctor: out of memory");
    return 1;
  }
}
