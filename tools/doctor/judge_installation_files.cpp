/*
 * Judges two files that crash handling depends on: the reporter program that the module names to
 * WER, and the dbghelp.dll that writes the dump. The two entry functions are independent, and each
 * returns one line. For the reporter, the path found is taken first and then the facts read from
 * that file; with no path, NoReporter explains the search instead. For dbghelp.dll, a copy held to
 * be unsafe is described from its file alone, and otherwise the module's own choice and its own
 * explanation are reported.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "doctor/advice.h"
#include "host_play/output_line.h"

namespace lumora::doctor {

namespace {

// Explains an empty reporter path by the two places searched: beside the module, and through
// InstallRoot. The path reported is the one beside the module, because that is where a
// reinstallation puts the program.
Finding NoReporter(const ReporterFacts& facts, const std::wstring& reinstall) {
  const ReporterLocation& found = facts.found;
  // The machine's reading explains it wherever it was made: the per-user
  // one counts only where the module may take per-user values.
  const bool machine = found.machine_root.reading != InstallRootReading::kNotRead;
  const InstallRootFinding& root = machine ? found.machine_root : found.user_root;
  const std::wstring why = L"no reporter: " + found.beside + L" does not exist, and InstallRoot in " +
                           (machine ? L"HKLM" : L"HKCU") + L" gives none (" + InstallRootReadingText(root.reading) +
                           L")";
  Finding line = Line(Check::kInstallReporter, Status::kFail, why + L": the module hands WER no line", reinstall);
  AddRepair(line);
  line.path = found.beside;
  // REG_NONE stands for no type to report, so the field stays empty instead of naming a type.
  if (root.type != REG_NONE) line.value_type = TypeName(root.type);
  return line;
}

}  // namespace

Finding JudgeReporter(const ReporterFacts& facts) {
  const ReporterLocation& found = facts.found;
  const std::wstring& reporter = found.path;
  const std::wstring reinstall = L"reinstall the suite: dorederevoziva.exe belongs beside " + facts.dll;
  if (reporter.empty()) return NoReporter(facts, reinstall);
  // Empty for a reporter beside the module, the normal place. For any other source the text names
  // it and adds that there is none beside the DLL, so the reader sees why the search went on.
  const std::wstring source =
      found.source == ReporterSource::kBesideModule
          ? std::wstring()
          : L" (" + std::wstring(ReporterSourceName(found.source)) + L": none beside " + facts.dll + L")";
  const PeFacts& file = facts.file;
  Finding line;
  if (!file.opened) {
    // Both codes mean that the file is not there: the first when only the name is missing, the
    // second when a folder on the way is. Other errors, such as a denied access, use the problem
    // text from reading the file.
    const bool absent = file.read_error == ERROR_FILE_NOT_FOUND || file.read_error == ERROR_PATH_NOT_FOUND;
    line = Line(Check::kInstallReporter, Status::kFail,
                L"the module would name " + reporter + source +
                    (absent ? std::wstring(L", which does not exist") : L", which " + file.problem) +
                    L": WER's start fails",
                reinstall);
    line.error = file.read_error;
  } else if (!file.is_image || file.is_dll || !file.IsPe32I386() || file.cut_short) {
    // The tests run in the same order as in the condition above, so the last branch is reached
    // only for a file that is cut short. The first fault found is the one named: a 64-bit DLL is
    // reported as a DLL, and its machine type is not mentioned.
    const std::wstring what =
        !file.is_image       ? file.problem
        : file.is_dll        ? std::wstring(L"is a DLL, not a program")
        : !file.IsPe32I386() ? L"is not a 32-bit (PE32, i386) program: machine " + host_play::HexDword(file.machine)
                             : std::wstring(L"is damaged: its sections run past the end of the file");
    line = Line(Check::kInstallReporter, Status::kFail, reporter + source + L" " + what + L": WER's start fails",
                reinstall);
  } else {
    line = Line(Check::kInstallReporter, Status::kOk, reporter + L" exists, a PE32 (i386) program" + source);
  }
  AddRepair(line);
  line.path = reporter;
  return line;
}

namespace {

// Only the file is read: what WER's host would load, without running it.
Finding NotLoaded(const DbghelpFacts& facts) {
  // An empty fault means that the file read well and has the needed export, so existence must be
  // tested first; a missing file would otherwise be described as a good one.
  const std::wstring file = !facts.folder_copy_exists         ? std::wstring(L"there is none")
                            : facts.folder_copy_fault.empty() ? std::wstring(L"the file exports MiniDumpWriteDump")
                                                              : L"the file " + facts.folder_copy_fault;
  Finding line = Line(Check::kInstallDbghelp, Status::kWarn,
                      facts.folder_copy + L" not loaded: " + facts.unsafe +
                          L", and a DLL loaded from there would run with this doctor's rights (read from the "
                          L"file only: " +
                          file + L")",
                      L"let only Administrators and SYSTEM write the installation folder and its files (see "
                      L"install.writable), then run the doctor again");
  line.path = facts.folder_copy;
  return line;
}

}  // namespace

// The unsafe case comes before everything else and does not look at the module's choice at all.
// The remaining cases run from no usable copy, through a suite copy that was passed over, to a
// copy in use.
Finding JudgeDbghelp(const DbghelpFacts& facts) {
  if (!facts.unsafe.empty()) return NotLoaded(facts);
  const DbgHelpChoice& choice = facts.choice;
  // The module's own explanation, its error numbers with the system's words.
  const std::wstring why = DescribeDbgHelpChoice(choice, Win32ErrorText);
  const DbgHelpCandidateFinding& suite_copy = choice.installation_copy;
  Finding line;
  if (choice.copy == DbgHelpCopy::kNone) {
    line = Line(Check::kInstallDbghelp, Status::kFail, why,
                L"repair Windows (dbghelp.dll belongs to the system): sfc /scannow");
  } else if (choice.copy == DbgHelpCopy::kSystem && facts.suite_copy_exists) {
    // The module says why it passed the copy over; what the file is, where
    // it only failed to load.
    line =
        Line(Check::kInstallDbghelp, Status::kWarn,
             why + (facts.suite_copy_fault.empty() ? std::wstring() : L" (the file " + facts.suite_copy_fault + L")"),
             L"reinstall the suite, or delete " + suite_copy.path + L" (the system's copy serves)");
    // This is the error of the rejected suite copy; the system's copy, which was chosen, has none
    // to report.
    line.error = suite_copy.error;
  } else {
    line = Line(Check::kInstallDbghelp, Status::kOk,
                why + L", version " + (facts.version.empty() ? std::wstring(L"unknown") : facts.version));
  }
  // With no copy chosen there may be no chosen path, and the suite's copy is then the file that
  // the line is about.
  line.path = choice.path.empty() ? suite_copy.path : choice.path;
  return line;
}

}  // namespace lumora::doctor
