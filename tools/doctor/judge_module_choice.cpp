/*
 * Picks the one lumorawer.dll that the doctor judges and words the reason for it. Imported
 * settings are handled apart; on the machine itself the installation's own DLL wins, and only
 * without it do a copy named with --dll, the registered copies and the one beside this program
 * come into play. Every branch ends in Chosen with an ok status, so the choice itself raises no
 * warning, and copies that were passed over appear only as notes in the text.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "common/text.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kModuleFile[] = L"\\lumorawer.dll";

// The DLL the installation's programs register at run time: its own, by the
// path they spell (backslashes).
std::wstring InstallationDll(const ModuleChoiceFacts& facts) {
  // An empty result tells JudgeModuleChoice to fall back on WithoutInstallation.
  if (facts.installation_directory.empty() || !facts.installation_dll_exists) return {};
  std::wstring path = facts.installation_directory + kModuleFile;
  // Registered compares spellings, so the slashes must be settled here: "C:/Suite/lumora6" becomes
  // "C:\Suite\lumora6\lumorawer.dll".
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  return path;
}

ModuleChoice Chosen(const std::wstring& dll, Status status, const std::wstring& finding) {
  ModuleChoice choice;
  choice.dll = dll;
  Finding line = Line(Check::kInstallModule, status, finding);
  line.path = dll;
  choice.findings.push_back(line);
  return choice;
}

// Compares the text of the paths, ignoring ASCII case, and not the files they lead to. Another
// spelling of the same file therefore does not count as registered here; Beside reports it in a
// note of its own.
bool Registered(const ModuleChoiceFacts& facts, const std::wstring& dll) {
  for (const ModuleCopy& copy : facts.registered) {
    if (EqualsIgnoringAsciiCase(copy.path, dll)) return true;
  }
  return false;
}

// What else there is beside the DLL judged: the copy --dll named, the
// copies registered, another spelling of the judged one. None decides.
std::wstring Beside(const ModuleChoiceFacts& facts, const std::wstring& dll) {
  std::wstring notes;
  if (!facts.named.empty() && !SamePath(facts.named, dll))
    notes += L"; --dll names " + facts.named + L", which the suite's programs do not register";
  for (const ModuleCopy& copy : facts.registered) {
    // The exact spelling has to be ruled out before SamePath is asked, or the judged copy's own
    // registration would be reported as a wrong one.
    if (EqualsIgnoringAsciiCase(copy.path, dll)) continue;
    if (SamePath(copy.path, dll)) {
      notes += L"; registered as " + copy.path + L", which is not the path the suite's programs register";
    } else {
      notes += L"; also registered: " + copy.path + (copy.exists ? L"" : L" (does not exist)");
    }
  }
  return notes;
}

// A copy named with --dll goes before the imported registrations, and these go before this
// program's own DLL. Only the first imported registration is used; any others are not mentioned.
ModuleChoice Imported(const ModuleChoiceFacts& facts) {
  if (!facts.named.empty()) {
    ModuleChoice choice = Chosen(facts.named, Status::kOk, facts.named + L" (named with --dll)");
    // Chosen has filled in the path; all three branches here empty it again, so that the path
    // appears in the text alone.
    choice.findings.front().path.clear();
    return choice;
  }
  if (facts.registered.empty()) {
    ModuleChoice choice =
        Chosen(facts.beside, Status::kOk,
               L"the imported settings register no lumorawer.dll; this program's own " + facts.beside + L" is checked");
    choice.findings.front().path.clear();
    return choice;
  }
  const std::wstring& first = facts.registered.front().path;
  ModuleChoice choice =
      Chosen(first, Status::kOk, first + L" (registered in the imported settings; a path there is not opened)");
  choice.findings.front().path.clear();
  // Marks the path as mere text from another set of settings. The other two branches leave this
  // unset, because their paths were given for this machine.
  choice.is_text = true;
  return choice;
}

// No installation holds a lumorawer.dll: the copy named, else a registered
// one that exists, else the first registered (WER would try it), else this
// program's own.
ModuleChoice WithoutInstallation(const ModuleChoiceFacts& facts) {
  const std::wstring none = facts.installation_directory.empty()
                                ? std::wstring(L"no installation of the suite is found")
                                : L"the installation directory " + facts.installation_directory + L" holds none";
  std::wstring dll;
  std::wstring why;
  for (const ModuleCopy& copy : facts.registered) {
    // The first existing copy wins, in the order registered: if the first is missing and the
    // second and third exist, the second is taken.
    if (dll.empty() && copy.exists) dll = copy.path;
  }
  // Overrides what the loop found, so a named copy is judged even when a registered one exists.
  if (!facts.named.empty()) {
    dll = facts.named;
    why = L"named with --dll";
  } else if (!dll.empty()) {
    why = L"registered with WER";
  } else if (!facts.registered.empty()) {
    dll = facts.registered.front().path;
    why = L"registered with WER";
  } else {
    dll = facts.beside;
    why = L"beside this program: no registered lumorawer.dll exists";
  }
  return Chosen(dll, Status::kOk, dll + L" (" + why + L"; " + none + L")" + Beside(facts, dll));
}

}  // namespace

// Imported settings must be sorted out first, so that an installation on this machine cannot
// decide about settings that came from elsewhere.
ModuleChoice JudgeModuleChoice(const ModuleChoiceFacts& facts) {
  if (facts.imported) return Imported(facts);
  const std::wstring own = InstallationDll(facts);
  if (own.empty()) return WithoutInstallation(facts);
  const std::wstring how = Registered(facts, own)
                               ? std::wstring(L"registered with WER, in the installation directory")
                               : std::wstring(L"in the installation directory, the copy its programs register");
  ModuleChoice choice = Chosen(own, Status::kOk, own + L" (" + how + L")" + Beside(facts, own));
  // Set on this path alone; a DLL chosen by any other route is not presented as the
  // installation's.
  choice.is_installation = true;
  return choice;
}

}  // namespace lumora::doctor
