#include <windows.h>

#include "doctor/doctor.h"

#include "host_play/registry_redirect.h"

#include <memory>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/text.h"
#include "doctor/checks.h"
#include "doctor/pe_file.h"
#include "doctor/report.h"
#include "doctor/simulate.h"
#include "host_play/output_line.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

using host_play::WriteOutputLine;

constexpr wchar_t kUsage[] =
    L"usage: lumorawer-doctor [--dll PATH] [--json] [--pid N] [--simulate IMAGE [--launch] [--buffer N]]\n"
    L"                        [--registry-from KEY] | --help | /? | --version";

constexpr wchar_t kHelp[] =
    L"lumorawer-doctor: what would happen to a crash of the Lumora suite on this machine right now, and why.\n"
    L"It reads and changes nothing; --simulate leaves the dump of its simulated crash behind.\n"
    L"\n"
    L"  --dll PATH           the module to check (default: the registered lumorawer.dll, else the\n"
    L"                       installation's, else the one beside this program)\n"
    L"  --json               one JSON object instead of text lines\n"
    L"  --pid N              also compare the temporary directory's free space with that process's\n"
    L"                       committed memory\n"
    L"  --simulate IMAGE     crash a copy of this program named IMAGE (a file name such as tavi.exe)\n"
    L"                       and play WER's host for it with the module (no WER involved)\n"
    L"  --launch             with --simulate: start the line the module gives: the installed reporter\n"
    L"                       runs for real (its output goes to standard error with --json)\n"
    L"  --buffer N           with --simulate: the debugger-launch buffer WER passes, 1 to 32767\n"
    L"                       characters (default 1024)\n"
    L"  --registry-from KEY  read exported settings: HKEY_LOCAL_MACHINE from HKCU\\KEY\\HKLM and\n"
    L"                       HKEY_CURRENT_USER from HKCU\\KEY\\HKCU; paths in them are shown, not opened\n"
    L"                       (not with --simulate or --launch)\n"
    L"  --help, /?           this text\n"
    L"  --version            the doctor's version, which is the module's\n"
    L"\n"
    L"Exit code: 0 when no line is FAIL, 1 when one is, 2 for bad usage.";

constexpr DWORD kDefaultBuffer = 1024;
constexpr DWORD kLargestBuffer = 32767;  // the longest command line Windows starts

struct Options {
  std::wstring dll;
  bool json = false;
  DWORD pid = 0;
  std::wstring simulate;
  bool launch = false;
  bool buffer_given = false;
  DWORD buffer = kDefaultBuffer;
  std::wstring registry_from;
  bool help = false;
  bool version = false;
};

void WriteErrorLine(const std::wstring& text) {
  const std::string bytes = host_play::Narrow(text + L"\n");
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool WriteOutput(const std::string& bytes) {
  DWORD written = 0;
  const std::string line = bytes + "\n";
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) &&
         written == line.size();
}

// Decimal digits only (no sign, no blank, no hexadecimal), from `low` to
// `high`.
bool ParseNumber(const std::wstring& text, DWORD low, DWORD high, DWORD& out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value < low || value > high) return false;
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
    if (word == L"--help" || word == L"/?" || word == L"-?") {
      options.help = true;
    } else if (word == L"--version") {
      options.version = true;
    } else if (word == L"--json") {
      options.json = true;
    } else if (word == L"--launch") {
      options.launch = true;
    } else if (word == L"--dll") {
      if (!value(options.dll) || options.dll.empty()) return L"--dll needs a path";
    } else if (word == L"--simulate") {
      if (!value(options.simulate)) return L"--simulate needs a program file name such as tavi.exe";
      const std::wstring problem = ImageNameProblem(options.simulate);
      if (!problem.empty()) return problem + L" (not " + options.simulate + L")";
    } else if (word == L"--pid") {
      if (!value(text) || !ParseNumber(text, 1, 0xFFFFFFFF, options.pid))
        return L"--pid needs a process id, a number from 1 to 4294967295 (not " + text + L")";
    } else if (word == L"--buffer") {
      if (!value(text) || !ParseNumber(text, 1, kLargestBuffer, options.buffer))
        return L"--buffer needs a number of characters from 1 to 32767 (not " + text + L")";
      options.buffer_given = true;
    } else if (word == L"--registry-from") {
      if (!value(options.registry_from) || options.registry_from.empty() || options.registry_from[0] == L'\\')
        return L"--registry-from needs a key under HKCU, such as Support\\Customer";
    } else {
      return L"unknown switch " + word;
    }
  }
  if ((options.launch || options.buffer_given) && options.simulate.empty())
    return L"--launch and --buffer go with --simulate";
  if (!options.registry_from.empty() && !options.simulate.empty())
    return L"--registry-from reads exported settings only; --simulate and --launch would run this machine's "
           L"module and reporter by them";
  return {};
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? std::wstring(full, length) : path;
}

int Usage(const std::wstring& complaint, bool json) {
  WriteErrorLine(L"lumorawer-doctor: " + complaint);
  WriteErrorLine(kUsage);
  if (json) WriteOutput(JsonUsageError(complaint));
  return 2;
}

bool WantsJson(const std::vector<std::wstring>& words) {
  for (const std::wstring& word : words) {
    if (word == L"--json") return true;
  }
  return false;
}

}  // namespace

int RunDoctor(const std::vector<std::wstring>& words) {
  if (words.size() == 1 && words[0] == kCrashingCopySwitch) RunAsCrashingCopy();

  Options options;
  const std::wstring complaint = Parse(words, options);
  if (!complaint.empty()) return Usage(complaint, WantsJson(words));
  if (options.help) {
    WriteOutputLine(std::wstring(kHelp) + L"\n\n" + kUsage);
    return 0;
  }
  if (options.version) {
    WriteOutputLine(L"lumorawer-doctor " LUMORA_VERSION_WIDE);
    return 0;
  }
  if (!options.dll.empty()) {
    options.dll = FullPath(options.dll);
    const PeFacts facts = ReadPeFacts(options.dll);
    if (!facts.opened || !facts.is_image || !facts.is_dll) return Usage(options.dll + L" is not a DLL", options.json);
  }

  // Both predefined keys of this process point into the exported settings
  // for the whole run, read only.
  std::unique_ptr<host_play::RegistryRedirect> redirect;
  if (!options.registry_from.empty()) {
    redirect = std::make_unique<host_play::RegistryRedirect>(options.registry_from,
                                                             host_play::RegistryRedirect::Open::kExistingReadOnly);
  }
  if (redirect && !redirect->ok())
    return Usage(L"HKCU\\" + options.registry_from + L" has no HKLM and HKCU subkeys", options.json);

  Context context = ContextFor(!options.registry_from.empty());
  Findings findings;
  auto add = [&findings](Findings more) {
    for (Finding& finding : more) findings.push_back(std::move(finding));
  };
  std::wstring dll;
  add(ChooseModule(context, options.dll, dll));
  add(CheckModuleFile(context, dll));
  add(CheckRegistration(context, dll));
  add(CheckWerItself(context));
  add(CheckInstallation(context, dll));
  add(CheckDumpPolicy(context, dll, options.pid));
  std::vector<std::wstring> transcript;
  if (!options.simulate.empty()) {
    if (options.launch && !options.json)
      WriteErrorLine(L"lumorawer-doctor: --launch starts the line the module gives for real, as WER would");
    SimulateOptions simulate;
    simulate.image = options.simulate;
    simulate.dll = dll;
    simulate.launch = options.launch;
    simulate.buffer = options.buffer;
    simulate.quiet_launch = options.json;
    add(Simulate(simulate, transcript));
  }

  Header header = ThisMachine(options.registry_from);
  header.build = WindowsBuildNumber();
  bool whole = true;
  DWORD error = ERROR_SUCCESS;
  if (options.json) {
    whole = WriteOutput(JsonReport(header, findings, options.simulate));
    if (!whole) error = ::GetLastError();
  } else {
    for (const std::wstring& line : TextReport(header, findings, transcript, options.simulate)) {
      if (WriteOutputLine(line) || !whole) continue;
      whole = false;
      error = ::GetLastError();
    }
  }
  // A report with a line missing must not pass for one without a FAIL.
  if (!whole) {
    WriteErrorLine(L"lumorawer-doctor: the report could not be written whole (" + Win32ErrorText(error) + L")");
    return 1;
  }
  return ExitCodeOf(findings);
}

}  // namespace lumora::doctor
