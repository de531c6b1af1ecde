/*
 * Decides from the facts already read whether a file can serve as the suite's WER module, and
 * returns a single line. A path that is only text is reported as unchecked at once. Otherwise
 * Judged tests the file from the outside in, stopping at the first fault, and passes a whole
 * 32-bit DLL to Image, which looks at exports and version. JudgeModuleFile then adds what the
 * outcomes share: the repair step for a failure, and the path.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "doctor/advice.h"
#include "host_play/output_line.h"
#include "host_play/wer_host_play.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kReinstall[] = L"reinstall the suite: the file is not the suite's lumorawer.dll";

// A readable PE32 (i386) DLL: its exports and its version decide.
Finding Image(const ModuleFileFacts& facts) {
  const std::wstring& path = facts.path;
  std::wstring missing;
  for (const char* name : host_play::kWerExports) {
    if (!facts.file.Exports(name)) missing += (missing.empty() ? L"" : L", ") + host_play::Widen(name);
  }
  // A problem left at this point concerns a file that did pass as an image. It is reported ahead
  // of the export count, because names taken from a damaged file would mislead.
  if (!facts.file.problem.empty())
    return Line(Check::kModule, Status::kFail, path + L" " + facts.file.problem + L": damaged",
                L"damaged: reinstall the suite");
  // The count catches what the search by name cannot: a DLL with the three callbacks and one more
  // export fails as "exports 4 names", with nothing listed as missing.
  if (!missing.empty() || facts.file.exports.size() != 3) {
    std::wstring what = path + L" exports " + std::to_wstring(facts.file.exports.size()) + L" names";
    if (!missing.empty()) what += L"; missing: " + missing;
    return Line(Check::kModule, Status::kFail, what,
                L"this is not the suite's lumorawer.dll (WER resolves the three callbacks by name): reinstall the "
                L"suite");
  }
  if (facts.version.empty())
    return Line(Check::kModule, Status::kWarn,
                path + L": PE32 (i386) DLL with the three callbacks, but no version resource",
                L"install a released build of the suite; support needs its version");
  return Line(Check::kModule, Status::kOk,
              path + L": PE32 (i386) DLL, exports the three callbacks, version " + facts.version);
}

// The order matters, as each test relies on the one before: a file that was not opened has no
// headers to judge, and the machine type means something only for a real image.
Finding Judged(const ModuleFileFacts& facts) {
  const PeFacts& file = facts.file;
  const std::wstring& path = facts.path;
  if (!file.opened) {
    const bool absent = file.read_error == ERROR_FILE_NOT_FOUND || file.read_error == ERROR_PATH_NOT_FOUND;
    Finding line =
        Line(Check::kModule, Status::kFail, path + (absent ? std::wstring(L" does not exist") : L" " + file.problem),
             L"install the suite's lumorawer.dll there (reinstall the suite), or name a copy with --dll");
    line.error = file.read_error;
    return line;
  }
  if (!file.is_image) return Line(Check::kModule, Status::kFail, path + L" " + file.problem + L": damaged", kReinstall);
  if (!file.is_dll) return Line(Check::kModule, Status::kFail, path + L" is a program, not a DLL", kReinstall);
  if (!file.IsPe32I386())
    return Line(Check::kModule, Status::kFail,
                path + L" is not a 32-bit (PE32, i386) DLL: machine " + host_play::HexDword(file.machine),
                L"install the suite's 32-bit lumorawer.dll: WER loads the module into a host of the crashed "
                L"process's bitness");
  // Comes after the tests of kind, so a shortened file of the wrong kind is reported for its kind.
  if (file.cut_short)
    return Line(Check::kModule, Status::kFail,
                path + L" is damaged: its sections run past the end of the file (" + std::to_wstring(file.file_size) +
                    L" bytes), so it was cut short and does not load",
                L"damaged: reinstall the suite");
  return Image(facts);
}

}  // namespace

Findings JudgeModuleFile(const ModuleFileFacts& facts) {
  // The path belongs to other settings, so a file of that name here would prove nothing. The
  // result is a warning without a repair step, and the path field stays empty.
  if (facts.is_text) {
    return {Line(Check::kModule, Status::kWarn,
                 facts.path + L": not checked, the path comes from the imported settings",
                 L"run the doctor on the machine the settings come from, or check a copy here with --dll")};
  }
  Finding line = Judged(facts);
  // A file that is not the suite's module: the package puts it right.
  if (line.status == Status::kFail) AddRepair(line);
  line.path = facts.path;
  return {line};
}

}  // namespace lumora::doctor
