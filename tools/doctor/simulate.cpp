#include <windows.h>

#include "doctor/simulate.h"

#include "callbacks/crash_ownership.h"
#include "common/own_module.h"
#include "common/temp_directory.h"
#include "common/text.h"
#include "doctor/work_folder.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"
#include "host_play/pe_image.h"
#include "host_play/wer_host_play.h"
#include "install/installation_root.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kInstallerImage[] = L"setup.exe";

void WriteErrorLine(const std::wstring& text) {
  const std::string bytes = host_play::Narrow(text + L"\n");
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Where a started reporter's own lines go: a file of its own, deleted with
// its last handle, read back into the transcript once the reporter is done,
// so that its lines come in the report (below the header, inside the JSON
// object) rather than before it.
class ReporterOutput {
 public:
  explicit ReporterOutput(const std::wstring& temp) {
    const std::wstring name = RandomName();
    if (name.empty()) return;
    file_.reset(::CreateFileW((temp + L"lumora-doctor-" + name + L".out").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  }
  HANDLE handle() const { return file_ ? file_.get() : nullptr; }
  // Its lines, each as "reporter: <line>"; at most 64 KiB of them.
  void AddTo(std::vector<std::wstring>& transcript) const {
    if (!file_ || ::SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return;
    std::string bytes(65536, '\0');
    DWORD read = 0;
    if (!::ReadFile(file_.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr)) return;
    bytes.resize(read);
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      transcript.push_back(L"reporter: " + host_play::Widen(line));
      start = end + 1;
    }
  }

 private:
  ScopedFileHandle file_;
};

}  // namespace

std::wstring ProgramOfLine(const std::wstring& line) {
  if (!line.empty() && line[0] == L'"') {
    const size_t close = line.find(L'"', 1);
    return line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  return line.substr(0, line.find_first_of(L" \t"));
}

[[noreturn]] void RunAsCrashingCopy() {
  const std::wstring own = GetRunningProgramPath();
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

std::wstring ImageNameProblem(const std::wstring& image) {
  const std::wstring hint = L"--simulate needs a plain program file name such as tavi.exe";
  if (image.empty() || image.size() > 200 || image == L"." || image == L"..") return hint;
  for (const wchar_t c : image) {
    if (c < 0x20 || std::wstring(L"\\/:*?\"<>|").find(c) != std::wstring::npos) return hint;
  }
  if (image.size() < 5 || !EqualsIgnoringAsciiCase(image.substr(image.size() - 4), L".exe") || image.back() == L' ' ||
      image.front() == L' ')
    return hint;
  return {};
}

namespace {

// The copy to crash, written into a work folder of its own under `temp`;
// false with the line that says why there is none.
bool MakeCopy(const SimulateOptions& options, std::wstring& temp, WorkFolder& work, Findings& findings) {
  // Whoever may write the module's folder chooses what runs here; this
  // process has that user's rights and no more (see worker.h), so the
  // folder's writers are advice (install.writable), not a reason to refuse.
  const std::wstring own = GetRunningProgramPath();
  const std::string bytes = own.empty() ? std::string() : host_play::PeFile(own).bytes();
  // A program cannot be started from a path of MAX_PATH characters or more,
  // while the module writes its dump into a temporary directory of up to
  // 1,023: a long one is the doctor's limit, not the machine's fault.
  temp = DoctorTempDirectory();
  constexpr size_t kFolderName = 14 + 32 + 1;  // "lumora-doctor-<hex>\\"
  if (temp.empty() || temp.size() + kFolderName + options.image.size() >= MAX_PATH) {
    const bool module_has_one = !FindTempDirectory().path.empty();
    findings.push_back(Line(Check::kSimulateCrash, Status::kWarn,
                            L"not simulated: the temporary directory " + temp +
                                L" is too long to start a program from (MAX_PATH)" +
                                (module_has_one ? L"; the module's own dump goes there all the same (see dump.temp)"
                                                : L"; see dump.temp for the module's own"),
                            L"to simulate, run the doctor with TMP set to a short folder: set TMP=C:\\Temp"));
    return false;
  }
  std::wstring problem;
  if (bytes.empty()) problem = L"could not read this program's own file " + own;
  if (problem.empty() && work.Create(temp, problem) && work.WriteCopy(options.image, bytes, problem)) return true;
  findings.push_back(Line(Check::kSimulateCrash, Status::kFail, problem,
                          L"run the doctor where the temporary directory is writable by its user"));
  findings.back().path = work.copy().empty() ? work.folder() : work.copy();
  return false;
}

// The copy started under the debugger, stopped at its crash, and WER's host
// played for it; false with the line that says why the copy did not crash.
bool CrashAndPlay(const SimulateOptions& options, const std::wstring& copy, HANDLE reporter_output,
                  host_play::HostPlayResult& result, std::vector<std::wstring>& transcript, Findings& findings) {
  // The record lives as long as the program: a started reporter reads it
  // from this process through the line's -exp=.
  static WER_RUNTIME_EXCEPTION_INFORMATION information = {};
  host_play::DebuggedCrash crash;
  if (!crash.Start(copy, kCrashingCopySwitch)) {
    findings.push_back(
        Line(Check::kSimulateCrash, Status::kFail,
             copy + L" did not start or did not crash under the debugger (" + Win32ErrorText(::GetLastError()) + L")",
             L"run the doctor as a user that may debug its own processes"));
    crash.Finish();
    return false;
  }
  findings.push_back(
      Line(Check::kSimulateCrash, Status::kOk,
           copy + L" (process " + std::to_wstring(crash.pid()) + L") stopped at its exception " +
               host_play::HexDword(crash.record().ExceptionCode) + L" at " +
               host_play::HexDword(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(crash.record().ExceptionAddress)))));
  information = crash.WerInformation();
  host_play::HostPlayOptions play;
  play.buffer_characters = options.buffer;
  // The installer form restarts the crashed program itself: here that is
  // the doctor's own copy standing in for setup.exe, which cannot answer
  // for the real installer.
  play.launch = options.launch && !EqualsIgnoringAsciiCase(options.image, kInstallerImage);
  if (play.launch) play.launch_output = reporter_output;
  // A line that names no program is never started; the announcement comes
  // only where one is.
  play.may_start = [&options](const std::wstring& line) {
    if (ProgramOfLine(line).empty()) return false;
    if (options.announce_launch)
      WriteErrorLine(L"lumorawer-doctor: --launch starts the line the module gives for real, as WER would");
    return true;
  };
  result = host_play::PlayWerHost(options.dll, information, play,
                                  [&](const std::wstring& line) { transcript.push_back(line); });
  crash.Finish();
  information.hProcess = information.hThread = nullptr;
  return true;
}

// The claim, and whether the module went on to a line; false where the
// judgement ends with the claim.
bool JudgeClaim(const SimulateOptions& options, const host_play::HostPlayResult& result,
                const std::vector<std::wstring>& transcript, Findings& findings) {
  if (!result.played) {
    findings.push_back(Line(Check::kSimulateClaim, Status::kFail,
                            L"the module could not be played: " + (transcript.empty() ? L"" : transcript.back()),
                            L"reinstall lumorawer.dll from the suite's setup"));
    return false;
  }
  const bool suite = IsSuiteImageName(options.image) || EqualsIgnoringAsciiCase(options.image, kInstallerImage);
  if (!result.claimed) {
    findings.push_back(suite ? Line(Check::kSimulateClaim, Status::kFail,
                                    options.image + L" is the suite's, yet the module did not claim its crash",
                                    L"see the trace lines above; report this to the suite's engineers")
                             : Line(Check::kSimulateClaim, Status::kOk,
                                    L"not claimed: " + options.image +
                                        L" is not one of the suite's images and holds no installer mutex; WER "
                                        L"handles it itself"));
    return false;
  }
  findings.push_back(Line(Check::kSimulateClaim, suite ? Status::kOk : Status::kWarn,
                          L"claimed: " + options.image + (suite ? L"" : L", which is not one of the suite's images"),
                          L"report this to the suite's engineers"));
  if (result.stood_aside) {
    findings.push_back(Line(Check::kSimulateLine, Status::kOk,
                            L"the module stood aside (a crash-state block marks the crash handled): no dump, no "
                            L"line"));
    return false;
  }
  if (!result.wer_default) return true;
  findings.push_back(Line(Check::kSimulateLine, Status::kFail,
                          L"the module answered " + host_play::HexDword(static_cast<DWORD>(result.launch_result)) +
                              L" (a line of " + std::to_wstring(result.size_back) + L" characters for a buffer of " +
                              std::to_wstring(options.buffer) +
                              L"): WER reverts to its default crash reporting, no reporter starts",
                          L"install the suite in a folder with a shorter path"));
  return false;
}

// The dump and the line; false where the line is not one to start.
bool JudgeDumpAndLine(const SimulateOptions& options, const host_play::HostPlayResult& result, Findings& findings) {
  if (result.dump_is_minidump) {
    findings.push_back(Line(Check::kSimulateDump, Status::kOk,
                            result.dump_path + L", " + std::to_wstring(result.dump_bytes) + L" bytes, type " +
                                host_play::HexDword(result.dump_type)));
  } else {
    findings.push_back(Line(Check::kSimulateDump, Status::kFail,
                            result.dump_path.empty()
                                ? std::wstring(L"the line names no dump")
                                : result.dump_path + (result.dump_exists ? L" is not a minidump" : L" was not written"),
                            L"see the dump lines above (dbghelp.dll, temporary directory)"));
  }
  if (result.command_line.empty()) {
    findings.push_back(
        Line(Check::kSimulateLine, Status::kFail,
             L"the module gave an empty line: nothing is started (no reporter was found for " + options.dll + L")",
             L"install dorederevoziva.exe beside " + options.dll));
    return false;
  }
  if (ProgramOfLine(result.command_line).empty()) {
    findings.push_back(Line(Check::kSimulateLine, Status::kFail,
                            result.command_line + L": the line names no program, so nothing can start; never started",
                            L"install dorederevoziva.exe beside " + options.dll));
    return false;
  }
  if (!result.fill_problem.empty()) {
    findings.push_back(
        Line(Check::kSimulateLine, Status::kFail,
             result.command_line + L": WER's printf-style filling would garble it (" + result.fill_problem + L")",
             L"install the suite in a folder without % in its path"));
    return false;
  }
  findings.push_back(Line(Check::kSimulateLine, Status::kOk, result.command_line));
  return true;
}

void JudgeLaunch(const SimulateOptions& options, const host_play::HostPlayResult& result, Findings& findings) {
  if (EqualsIgnoringAsciiCase(options.image, kInstallerImage)) {
    findings.push_back(Line(Check::kSimulateLaunch, Status::kWarn,
                            L"not started: the line restarts the crashed installer itself, and here that is the "
                            L"doctor's copy standing in for setup.exe, so the real installer's -crashdmp handling "
                            L"cannot be confirmed",
                            L"confirm it with the suite's real setup.exe on a test machine"));
    return;
  }
  if (!result.started) {
    findings.push_back(Line(Check::kSimulateLaunch, Status::kFail, result.filled + L" did not start",
                            L"reinstall dorederevoziva.exe beside " + options.dll));
    return;
  }
  findings.push_back(
      Line(Check::kSimulateLaunch, result.event_signalled ? Status::kOk : Status::kWarn,
           L"started the installed reporter for real, as WER would: process " + std::to_wstring(result.started_pid) +
               L"; the event was " + (result.event_signalled ? L"signalled" : L"not signalled") +
               (result.exit_code == STILL_ACTIVE ? std::wstring(L"; still running")
                                                 : L"; exit code " + std::to_wstring(result.exit_code)),
           L"the reporter did not confirm the crash: reinstall dorederevoziva.exe beside " + options.dll));
}

}  // namespace

Findings JudgeSimulation(const SimulateOptions& options, const host_play::HostPlayResult& result,
                         const std::vector<std::wstring>& transcript) {
  Findings findings;
  if (JudgeClaim(options, result, transcript, findings) && JudgeDumpAndLine(options, result, findings) &&
      options.launch)
    JudgeLaunch(options, result, findings);
  return findings;
}

Findings Simulate(const SimulateOptions& options, std::vector<std::wstring>& transcript) {
  Findings findings;
  std::wstring temp;
  WorkFolder work;
  if (!MakeCopy(options, temp, work, findings)) return findings;
  host_play::HostPlayResult result;
  const ReporterOutput reporter_output(temp);
  if (!CrashAndPlay(options, work.copy(), reporter_output.handle(), result, transcript, findings)) return findings;
  reporter_output.AddTo(transcript);
  if (!work.Remove()) {
    findings.push_back(Line(Check::kSimulateCleanup, Status::kWarn,
                            L"the copy " + work.copy() + L" could not be removed",
                            L"delete the folder " + work.folder() + L" once no program runs from it"));
  }
  for (Finding& finding : JudgeSimulation(options, result, transcript)) findings.push_back(std::move(finding));
  return findings;
}

}  // namespace lumora::doctor
