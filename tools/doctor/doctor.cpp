#include <windows.h>

#include "doctor/doctor.h"

#include "host_play/registry_redirect.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/text.h"
#include "doctor/checks.h"
#include "doctor/dbghelp_worker.h"
#include "doctor/options.h"
#include "doctor/pe_file.h"
#include "doctor/report.h"
#include "doctor/settings_file.h"
#include "doctor/settings_report.h"
#include "doctor/simulate.h"
#include "doctor/worker.h"
#include "host_play/output_line.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

using host_play::WriteOutputLine;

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

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH] = {};
  // With a buffer that is too small the call returns the size it needs, not 0, hence the test
  // against MAX_PATH as well. In both cases the path comes back as it was given.
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? std::wstring(full, length) : path;
}

int Usage(const std::wstring& complaint, bool json) {
  WriteErrorLine(L"lumorawer-doctor: " + complaint);
  WriteErrorLine(kUsage);
  // A script that asked for JSON reads standard output, so it gets an object there as well as the
  // text on standard error.
  if (json) WriteOutput(JsonUsageError(complaint));
  return 2;
}

// --help and --version, as text or as the object a script reads.
int Answer(const Options& options) {
  const std::wstring text =
      options.help ? std::wstring(kHelp) + L"\n\n" + kUsage : std::wstring(L"lumorawer-doctor " LUMORA_VERSION_WIDE);
  if (!options.json) {
    WriteOutputLine(text);
    return 0;
  }
  nlohmann::json document = {{"tool", "lumorawer-doctor"}, {"version", LUMORA_VERSION_STRING}, {"exit_code", 0}};
  if (options.help) {
    document["help"] = host_play::Narrow(kHelp);
    document["usage"] = host_play::Narrow(kUsage);
  }
  WriteOutput(document.dump(2));
  return 0;
}

// What keeps the --dll file from being checked at all; empty when it is a DLL.
std::wstring DllProblem(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return L"--dll " + path + L" is a folder; name the lumorawer.dll file in it";
  const PeFacts facts = ReadPeFacts(path);
  if (!facts.opened) {
    const bool absent = facts.read_error == ERROR_FILE_NOT_FOUND || facts.read_error == ERROR_PATH_NOT_FOUND;
    return L"--dll " + path + (absent ? std::wstring(L" does not exist") : L" " + facts.problem);
  }
  if (!facts.is_image || !facts.is_dll) return path + L" is not a DLL";
  return {};
}

// A --pid of no process is a slip of the hand, told as such before anything
// is checked; a process this account may not open is left to the line that
// reads it.
std::wstring PidProblem(DWORD pid) {
  const ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process && ::GetLastError() == ERROR_INVALID_PARAMETER)
    return L"--pid " + std::to_wstring(pid) + L": no process has that id (has it ended?)";
  return {};
}

// --save-settings: this machine's settings into a new file.
int SaveSettings(const Options& options) {
  const SavedSettings settings = ReadThisMachinesSettings();
  const std::wstring problem = WriteSettingsFile(options.save_settings, settings);
  size_t values = 0;
  for (const SavedKey& key : settings.keys) values += key.values.size();
  const std::wstring said = problem.empty() ? L"settings saved to " + options.save_settings + L" (" +
                                                  std::to_wstring(settings.keys.size()) + L" keys, " +
                                                  std::to_wstring(values) + L" values)"
                                            : L"settings not saved: " + problem;
  if (options.json) {
    nlohmann::json document = {
        {"tool", "lumorawer-doctor"}, {"version", LUMORA_VERSION_STRING}, {"exit_code", problem.empty() ? 0 : 1}};
    document[problem.empty() ? "saved" : "error"] =
        host_play::Narrow(Printable(problem.empty() ? options.save_settings : problem));
    WriteOutput(document.dump(2));
  } else {
    WriteOutputLine(L"lumorawer-doctor: " + Printable(said));
  }
  return problem.empty() ? 0 : 1;
}

// The report of this machine, or of the exported settings under
// --registry-from.
// The simulation, in the worker, of the module checked; never of one whose
// own check failed.
Findings SimulateUnlessTheModuleFailed(const Options& options, const std::wstring& dll, const Findings& findings,
                                       std::vector<std::wstring>& transcript) {
  const bool module_failed = std::any_of(findings.begin(), findings.end(), [](const Finding& finding) {
    return finding.check == CheckName(Check::kModule) && finding.status == Status::kFail;
  });
  if (module_failed) {
    return {Line(Check::kSimulateCrash, Status::kWarn,
                 L"not simulated: " + dll + L" failed its own check (module), and is never loaded",
                 L"see the module line; simulate again once it is ok")};
  }
  SimulateOptions simulate;
  simulate.image = options.simulate;
  simulate.dll = dll;
  simulate.launch = options.launch;
  simulate.buffer = options.buffer;
  simulate.announce_launch = options.launch && !options.json;
  return SimulateInWorker(simulate, transcript);
}

// The report on standard output, and the exit code it gives. A report with
// a line missing must not pass for one without a FAIL.
int WriteReport(const Header& header, const Findings& findings, const std::vector<std::wstring>& transcript,
                const Options& options) {
  bool whole = true;
  DWORD error = ERROR_SUCCESS;
  if (options.json) {
    whole = WriteOutput(JsonReport(header, findings, transcript, options.simulate));
    if (!whole) error = ::GetLastError();
  } else {
    for (const std::wstring& line : TextReport(header, findings, transcript, options.simulate)) {
      if (WriteOutputLine(line) || !whole) continue;
      whole = false;
      error = ::GetLastError();
    }
  }
  if (!whole) {
    WriteErrorLine(L"lumorawer-doctor: the report could not be written whole (" + Win32ErrorText(error) + L")");
    return 1;
  }
  return ExitCodeOf(findings);
}

int ReportThisMachine(Options& options) {
  // Who runs it is read before the registry is pointed elsewhere: the
  // account's name is looked up through this machine's own.
  Header header = ThisMachine(options.registry_from);
  header.build = WindowsBuildNumber();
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
  add(CheckMachine(context, options.dll, options.pid, dll));
  std::vector<std::wstring> transcript;
  if (!options.simulate.empty()) add(SimulateUnlessTheModuleFailed(options, dll, findings, transcript));

  // Imported settings are another machine's: their advice is aimed there.
  if (!options.registry_from.empty()) AimAtThatMachine(findings);
  return WriteReport(header, findings, transcript, options);
}

}  // namespace

int RunDoctor(const std::vector<std::wstring>& words) {
  if (words.size() == 1 && words[0] == kCrashingCopySwitch) RunAsCrashingCopy();
  if (!words.empty() && words[0] == kWorkerSwitch) return RunAsWorker(words);
  if (!words.empty() && words[0] == kDbghelpWorkerSwitch) return RunAsDbghelpWorker(words);

  Options options;
  const std::wstring complaint = ParseOptions(words, options);
  if (!complaint.empty()) return Usage(complaint, WantsJson(words));
  if (options.help || options.version) return Answer(options);
  if (!options.save_settings.empty()) return SaveSettings(options);
  if (!options.settings_from.empty()) return ReportSavedSettings(options.settings_from, options.json);
  if (!options.dll.empty()) {
    options.dll = FullPath(options.dll);
    const std::wstring problem = DllProblem(options.dll);
    if (!problem.empty()) return Usage(problem, options.json);
  }
  if (options.pid != 0) {
    const std::wstring problem = PidProblem(options.pid);
    if (!problem.empty()) return Usage(problem, options.json);
  }
  return ReportThisMachine(options);
}

}  // namespace lumora::doctor
