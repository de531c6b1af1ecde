/*
 * Crashes a copy of the doctor on purpose and judges how the suite's crash module deals with it.
 * Simulate first checks who may write the DLLs involved, then puts the copy in a work folder,
 * starts it under the debugger and, while it is stopped at its exception, has PlayWerHost drive
 * the module. The copy itself runs RunAsCrashingCopy, reached through kCrashingCopySwitch. Once
 * the copy is ended, the result is judged in stages (claim, dump, line, launch), and a stage that
 * leaves nothing more to judge returns early.
 */
#include <windows.h>

#include "doctor/simulate.h"

#include "callbacks/crash_ownership.h"
#include "common/own_module.h"
#include "common/temp_directory.h"
#include "common/text.h"
#include "doctor/work_folder.h"
#include "doctor/writers.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"
#include "host_play/pe_image.h"
#include "host_play/wer_host_play.h"
#include "install/installation_root.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

// Compared in two processes: the copy decides by its own file name whether to take the installer
// mutex, and Simulate decides by options.image how to treat the launch. Both must go by the same
// name.
constexpr wchar_t kInstallerImage[] = L"setup.exe";

}  // namespace

// Under the installer's name the mutex is taken first, so that it is already held when the fault
// stops the process and the module examines it. ExitProcess is reached only if execution goes on
// past the fault, and keeps the promise not to return.
[[noreturn]] void RunAsCrashingCopy() {
  const std::wstring own = GetRunningProgramPath();
  // Held until the process ends, as the suite's installer holds it.
  static suite::InstallerMutex installer;
  if (EqualsIgnoringAsciiCase(SplitAtLastBackslash(own).file_name, kInstallerImage))
    installer = suite::InstallerMutex::Acquire();
  // volatile makes the compiler keep the store; a plain write through a known null pointer could
  // be optimised away.
  volatile int* nowhere = nullptr;
  // The crash this copy exists for: a real access violation at a known place.
  // cppcheck-suppress nullPointer
  *nowhere = 1;
  ::ExitProcess(3);
}

// Simulate does not call this itself, so a name has to pass here before it is put into
// SimulateOptions.
std::wstring ImageNameProblem(const std::wstring& image) {
  const std::wstring hint = L"--simulate needs a plain program file name such as tavi.exe";
  if (image.empty() || image.size() > 200 || image == L"." || image == L"..") return hint;
  for (const wchar_t c : image) {
    // Control characters and those Windows forbids in file names. Refusing \, / and : also keeps
    // the name from leading out of the work folder or naming a drive or stream.
    if (c < 0x20 || std::wstring(L"\\/:*?\"<>|").find(c) != std::wstring::npos) return hint;
  }
  // The length test comes first because size() - 4 would wrap around for a name under four
  // characters and make substr throw. Five is the least that leaves something before the
  // extension: a.exe passes, .exe does not.
  if (image.size() < 5 || !EqualsIgnoringAsciiCase(image.substr(image.size() - 4), L".exe") || image.back() == L' ' ||
      image.front() == L' ')
    return hint;
  return {};
}

Findings Simulate(const SimulateOptions& options, std::vector<std::wstring>& transcript) {
  Findings findings;
  // The module runs in this process, and loads the dbghelp.dll it chooses:
  // neither may come from where someone who is not an administrator writes.
  std::wstring unsafe = WhyNotToRun(SplitAtLastBackslash(options.dll).directory, options.dll);
  const InstallationDirectoryFinding installation = ExplainInstallationDirectory(true);
  const DWORD attributes = ::GetFileAttributesW(installation.directory.c_str());
  // Looked at only if the module's own folder raised nothing, so the first reason found is the one
  // reported. An installation directory that does not exist has no dbghelp.dll to load and is
  // passed over.
  if (unsafe.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    unsafe = WhyNotToRun(installation.directory, installation.directory + L"\\dbghelp.dll");
  if (!unsafe.empty()) {
    findings.push_back(Line(Check::kSimulateCrash, Status::kWarn,
                            L"not simulated: " + unsafe +
                                L", and the module and the dbghelp.dll it loads would run in this doctor, with its "
                                L"rights",
                            L"let only Administrators and SYSTEM write the installation folder and its files, then "
                            L"simulate again"));
    return findings;
  }
  // A program file that cannot be read shows up here only as empty bytes; it becomes a problem
  // text further down, before any folder is created.
  const std::wstring own = GetRunningProgramPath();
  const std::string bytes = own.empty() ? std::string() : host_play::PeFile(own).bytes();
  // A program cannot be started from a path of MAX_PATH characters or more,
  // while the module writes its dump into a temporary directory of up to
  // 1,023: a long one is the doctor's limit, not the machine's fault.
  const std::wstring temp = DoctorTempDirectory();
  constexpr size_t kFolderName = 14 + 32 + 1;  // "lumora-doctor-<hex>\\"
  // kFolderName is 47. With tavi.exe (8 characters) a temporary path of 204 gives 259 and passes,
  // while 205 gives 260 and is refused, because MAX_PATH (260) includes the terminating NUL.
  if (temp.empty() || temp.size() + kFolderName + options.image.size() >= MAX_PATH) {
    const bool module_has_one = !FindTempDirectory().path.empty();
    findings.push_back(Line(Check::kSimulateCrash, Status::kWarn,
                            L"not simulated: the temporary directory " + temp +
                                L" is too long to start a program from (MAX_PATH)" +
                                (module_has_one ? L"; the module's own dump goes there all the same (see dump.temp)"
                                                : L"; see dump.temp for the module's own"),
                            L"to simulate, run the doctor with TMP set to a short folder: set TMP=C:\\Temp"));
    return findings;
  }
  WorkFolder work;
  std::wstring problem;
  if (bytes.empty()) problem = L"could not read this program's own file " + own;
  // Evaluated left to right up to the first failure, so `problem` keeps the text of the step that
  // failed and no copy is written without a folder.
  if (!problem.empty() || !work.Create(temp, problem) || !work.WriteCopy(options.image, bytes, problem)) {
    findings.push_back(Line(Check::kSimulateCrash, Status::kFail, problem,
                            L"run the doctor where the temporary directory is writable by its user"));
    findings.back().path = work.copy().empty() ? work.folder() : work.copy();
    return findings;
  }
  const std::wstring& copy = work.copy();
  const bool installer = EqualsIgnoringAsciiCase(options.image, kInstallerImage);

  // The record lives as long as the program: a started reporter reads it
  // from this process through the line's -exp=.
  static WER_RUNTIME_EXCEPTION_INFORMATION information = {};
  host_play::HostPlayResult result;
  {
    // The inner scope ends the debugging object before work.Remove() is tried: Windows does not
    // delete the file of a program that is still running.
    host_play::DebuggedCrash crash;
    if (!crash.Start(copy, kCrashingCopySwitch)) {
      findings.push_back(
          Line(Check::kSimulateCrash, Status::kFail,
               copy + L" did not start or did not crash under the debugger (" + Win32ErrorText(::GetLastError()) + L")",
               L"run the doctor as a user that may debug its own processes"));
      // Comes after the message is built, so that its own system calls cannot change the error
      // code quoted there.
      crash.Finish();
      return findings;
    }
    findings.push_back(Line(
        Check::kSimulateCrash, Status::kOk,
        copy + L" (process " + std::to_wstring(crash.pid()) + L") stopped at its exception " +
            host_play::HexDword(crash.record().ExceptionCode) + L" at " +
            host_play::HexDword(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(crash.record().ExceptionAddress)))));
    information = crash.WerInformation();
    host_play::HostPlayOptions play;
    play.buffer_characters = options.buffer;
    // The installer form restarts the crashed program itself: here that is
    // the doctor's own copy standing in for setup.exe, which cannot answer
    // for the real installer.
    play.launch = options.launch && !installer;
    // A JSON document on standard output must stay one document.
    if (options.quiet_launch) play.launch_output = ::GetStdHandle(STD_ERROR_HANDLE);
    // Must run before crash.Finish(), while the copy is still stopped and the handles in
    // `information` refer to it. The last line collected here later serves as the reason when the
    // module could not be played.
    result = host_play::PlayWerHost(options.dll, information, play,
                                    [&](const std::wstring& line) { transcript.push_back(line); });
    crash.Finish();
    // The static record outlives the copy, so it must not go on holding handles to a process that
    // has been ended.
    information.hProcess = information.hThread = nullptr;
  }
  // A leftover copy is only a warning: the judging below works from `result` and no longer needs
  // the process.
  if (!work.Remove()) {
    findings.push_back(Line(Check::kSimulateCleanup, Status::kWarn, L"the copy " + copy + L" could not be removed",
                            L"delete the folder " + work.folder() + L" once no program runs from it"));
  }

  // The order of the tests from here on matters: each rules out a case in which later fields of
  // `result` would mislead. Without a play there is no claim to judge, and without a claim no dump
  // or line.
  if (!result.played) {
    findings.push_back(Line(Check::kSimulateClaim, Status::kFail,
                            L"the module could not be played: " + (transcript.empty() ? L"" : transcript.back()),
                            L"reinstall lumorawer.dll from the suite's setup"));
    return findings;
  }
  // setup.exe is tested apart from the suite's image names, because the copy under that name holds
  // the installer mutex and should be claimed for it.
  const bool suite = IsSuiteImageName(options.image) || EqualsIgnoringAsciiCase(options.image, kInstallerImage);
  // The name decides what the same answer means: no claim is a failure for a suite image and the
  // expected result for another program. The claimed case below is the mirror image, OK for the
  // suite and a warning otherwise.
  if (!result.claimed) {
    findings.push_back(suite ? Line(Check::kSimulateClaim, Status::kFail,
                                    options.image + L" is the suite's, yet the module did not claim its crash",
                                    L"see the trace lines above; report this to the suite's engineers")
                             : Line(Check::kSimulateClaim, Status::kOk,
                                    L"not claimed: " + options.image +
                                        L" is not one of the suite's images and holds no installer mutex; WER "
                                        L"handles it itself"));
    return findings;
  }
  findings.push_back(Line(Check::kSimulateClaim, suite ? Status::kOk : Status::kWarn,
                          L"claimed: " + options.image + (suite ? L"" : L", which is not one of the suite's images"),
                          L"report this to the suite's engineers"));
  // Ends the judging with OK, since a module that stood aside gives neither dump nor line and the
  // checks below would report both as failures.
  if (result.stood_aside) {
    findings.push_back(Line(Check::kSimulateLine, Status::kOk,
                            L"the module stood aside (a crash-state block marks the crash handled): no dump, no "
                            L"line"));
    return findings;
  }
  // Tested before the dump and the line, because no reporter starts in this case whatever they
  // hold. Both character counts are shown so that a line too long for the buffer can be
  // recognised.
  if (result.wer_default) {
    findings.push_back(Line(Check::kSimulateLine, Status::kFail,
                            L"the module answered " + host_play::HexDword(static_cast<DWORD>(result.launch_result)) +
                                L" (a line of " + std::to_wstring(result.size_back) + L" characters for a buffer of " +
                                std::to_wstring(options.buffer) +
                                L"): WER reverts to its default crash reporting, no reporter starts",
                            L"install the suite in a folder with a shorter path"));
    return findings;
  }
  // Neither branch returns: the line is judged separately, so one run can report a bad dump and a
  // bad line together.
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
    return findings;
  }
  // The line is a template that WER fills, for instance at -pid=%ld. A % from a folder name would
  // be taken as a conversion too: in C:\100%done the %d would use up a value meant for a later
  // field.
  if (!result.fill_problem.empty()) {
    findings.push_back(
        Line(Check::kSimulateLine, Status::kFail,
             result.command_line + L": WER's printf-style filling would garble it (" + result.fill_problem + L")",
             L"install the suite in a folder without % in its path"));
    return findings;
  }
  findings.push_back(Line(Check::kSimulateLine, Status::kOk, result.command_line));
  if (!options.launch) return findings;
  // Must come before the test of result.started: play.launch was switched off for the installer,
  // so nothing was started, and that test would call it a failure.
  if (installer) {
    findings.push_back(Line(Check::kSimulateLaunch, Status::kWarn,
                            L"not started: the line restarts the crashed installer itself, and here that is the "
                            L"doctor's copy standing in for setup.exe, so the real installer's -crashdmp handling "
                            L"cannot be confirmed",
                            L"confirm it with the suite's real setup.exe on a test machine"));
    return findings;
  }
  if (!result.started) {
    findings.push_back(Line(Check::kSimulateLaunch, Status::kFail, result.filled + L" did not start",
                            L"reinstall dorederevoziva.exe beside " + options.dll));
  } else {
    // The event alone decides between OK and warning; the exit code is only shown. STILL_ACTIVE is
    // what Windows reports for a process that has not ended, so it is worded as running instead of
    // as a number.
    findings.push_back(
        Line(Check::kSimulateLaunch, result.event_signalled ? Status::kOk : Status::kWarn,
             L"started the installed reporter for real, as WER would: process " + std::to_wstring(result.started_pid) +
                 L"; the event was " + (result.event_signalled ? L"signalled" : L"not signalled") +
                 (result.exit_code == STILL_ACTIVE ? std::wstring(L"; still running")
                                                   : L"; exit code " + std::to_wstring(result.exit_code)),
             L"the reporter did not confirm the crash: reinstall dorederevoziva.exe beside " + options.dll));
  }
  return findings;
}

}  // namespace lumora::doctor
