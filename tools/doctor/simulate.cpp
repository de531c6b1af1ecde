#include <windows.h>

#include "doctor/simulate.h"

#include "callbacks/crash_ownership.h"
#include "common/text.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"
#include "host_play/wer_host_play.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kInstallerImage[] = L"setup.exe";

std::wstring OwnPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

Finding Line(const wchar_t* check, Status status, const std::wstring& finding, const std::wstring& advice = {}) {
  return Finding{check, status, finding, status == Status::kOk ? std::wstring() : advice};
}

// The copy may take a moment to be let go of after its end.
void RemoveCopy(const std::wstring& copy, const std::wstring& folder) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::DeleteFileW(copy.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) break;
    ::Sleep(100);
  }
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

[[noreturn]] void RunAsCrashingCopy() {
  const std::wstring own = OwnPath();
  // Held until the process ends, as the suite's installer holds it.
  static suite::InstallerMutex installer;
  if (EqualsIgnoringAsciiCase(SplitAtLastBackslash(own).file_name, kInstallerImage))
    installer = suite::InstallerMutex::Acquire();
  volatile int* nowhere = nullptr;
  // The crash this copy exists for: a real access violation at a known place.
  // cppcheck-suppress nullPointer
  *nowhere = 1;
  ::ExitProcess(3);
}

Findings Simulate(const SimulateOptions& options, std::vector<std::wstring>& transcript) {
  Findings findings;
  const std::wstring temp = host_play::TempDirectory();
  const std::wstring own = OwnPath();
  const std::wstring folder = temp + L"lumora-doctor-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring copy = folder + L"\\" + options.image;
  if (temp.empty() || own.empty() ||
      (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) ||
      !::CopyFileW(own.c_str(), copy.c_str(), FALSE)) {
    findings.push_back(
        Line(L"simulate.crash", Status::kFail,
             L"could not copy this program to " + copy + L" (error " + std::to_wstring(::GetLastError()) + L")",
             L"run the doctor where the temporary directory is writable"));
    ::RemoveDirectoryW(folder.c_str());
    return findings;
  }

  // The record lives as long as the program: a started reporter reads it
  // from this process through the line's -exp=.
  static WER_RUNTIME_EXCEPTION_INFORMATION information = {};
  host_play::HostPlayResult result;
  {
    host_play::DebuggedCrash crash;
    if (!crash.Start(copy, kCrashingCopySwitch)) {
      findings.push_back(Line(L"simulate.crash", Status::kFail,
                              copy + L" did not start or did not crash under the debugger (error " +
                                  std::to_wstring(::GetLastError()) + L")",
                              L"run the doctor as a user that may debug its own processes"));
      crash.Finish();
      RemoveCopy(copy, folder);
      return findings;
    }
    findings.push_back(Line(
        L"simulate.crash", Status::kOk,
        copy + L" (process " + std::to_wstring(crash.pid()) + L") stopped at its exception " +
            host_play::HexDword(crash.record().ExceptionCode) + L" at " +
            host_play::HexDword(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(crash.record().ExceptionAddress)))));
    information = crash.WerInformation();
    host_play::HostPlayOptions play;
    play.buffer_characters = options.buffer;
    play.launch = options.launch;
    // A JSON document on standard output must stay one document.
    if (options.quiet_launch) play.launch_output = ::GetStdHandle(STD_ERROR_HANDLE);
    result = host_play::PlayWerHost(options.dll, information, play,
                                    [&](const std::wstring& line) { transcript.push_back(line); });
    crash.Finish();
    information.hProcess = information.hThread = nullptr;
  }
  RemoveCopy(copy, folder);

  if (!result.played) {
    findings.push_back(Line(L"simulate.claim", Status::kFail,
                            L"the module could not be played: " + (transcript.empty() ? L"" : transcript.back()),
                            L"see the module line above"));
    return findings;
  }
  const bool suite = IsSuiteImageName(options.image) || EqualsIgnoringAsciiCase(options.image, kInstallerImage);
  if (!result.claimed) {
    findings.push_back(suite ? Line(L"simulate.claim", Status::kFail,
                                    options.image + L" is the suite's, yet the module did not claim its crash",
                                    L"see the trace lines above; report this to the suite's engineers")
                             : Line(L"simulate.claim", Status::kOk,
                                    L"not claimed: " + options.image +
                                        L" is not one of the suite's images and holds no installer mutex; WER "
                                        L"handles it itself"));
    return findings;
  }
  findings.push_back(Line(L"simulate.claim", suite ? Status::kOk : Status::kWarn,
                          L"claimed: " + options.image + (suite ? L"" : L", which is not one of the suite's images"),
                          L"report this to the suite's engineers"));
  if (result.stood_aside) {
    findings.push_back(Line(L"simulate.line", Status::kOk,
                            L"the module stood aside (a crash-state block marks the crash handled): no dump, no "
                            L"line"));
    return findings;
  }
  if (result.wer_default) {
    findings.push_back(Line(L"simulate.line", Status::kFail,
                            L"the module answered " + host_play::HexDword(static_cast<DWORD>(result.launch_result)) +
                                L" (a line of " + std::to_wstring(result.size_back) + L" characters for a buffer of " +
                                std::to_wstring(options.buffer) +
                                L"): WER reverts to its default crash reporting, no reporter starts",
                            L"install the suite in a folder with a shorter path"));
    return findings;
  }
  if (result.dump_is_minidump) {
    findings.push_back(Line(L"simulate.dump", Status::kOk,
                            result.dump_path + L", " + std::to_wstring(result.dump_bytes) + L" bytes, type " +
                                host_play::HexDword(result.dump_type)));
  } else {
    findings.push_back(Line(L"simulate.dump", Status::kFail,
                            result.dump_path.empty()
                                ? std::wstring(L"the line names no dump")
                                : result.dump_path + (result.dump_exists ? L" is not a minidump" : L" was not written"),
                            L"see the dump lines above (dbghelp.dll, temporary directory)"));
  }
  if (result.command_line.empty()) {
    findings.push_back(Line(L"simulate.line", Status::kFail, L"the module gave an empty line: nothing is started",
                            L"see install.reporter"));
    return findings;
  }
  if (!result.fill_problem.empty()) {
    findings.push_back(
        Line(L"simulate.line", Status::kFail,
             result.command_line + L": WER's printf-style filling would garble it (" + result.fill_problem + L")",
             L"install the suite in a folder without % in its path"));
    return findings;
  }
  findings.push_back(Line(L"simulate.line", Status::kOk, result.command_line));
  if (!options.launch) return findings;
  if (!result.started) {
    findings.push_back(
        Line(L"simulate.launch", Status::kFail, result.filled + L" did not start", L"see install.reporter"));
  } else {
    findings.push_back(
        Line(L"simulate.launch", result.event_signalled ? Status::kOk : Status::kWarn,
             L"started process " + std::to_wstring(result.started_pid) + L"; the event was " +
                 (result.event_signalled ? L"signalled" : L"not signalled") +
                 (result.exit_code == STILL_ACTIVE ? std::wstring(L"; still running")
                                                   : L"; exit code " + std::to_wstring(result.exit_code)),
             L"the started program did not confirm the crash"));
  }
  return findings;
}

}  // namespace lumora::doctor
