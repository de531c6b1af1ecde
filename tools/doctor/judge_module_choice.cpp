#include <windows.h>

#include "doctor/judges.h"

#include "common/text.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kModuleFile[] = L"\\lumorawer.dll";

std::wstring InstallationDll(const ModuleChoiceFacts& facts) {
  return facts.installation_directory.empty() ? std::wstring() : facts.installation_directory + kModuleFile;
}

ModuleChoice Chosen(const std::wstring& dll, Status status, const std::wstring& finding,
                    const std::wstring& advice = {}) {
  ModuleChoice choice;
  choice.dll = dll;
  Finding line = Line(Check::kInstallModule, status, finding, advice);
  line.path = dll;
  choice.findings.push_back(line);
  return choice;
}

ModuleChoice Named(const ModuleChoiceFacts& facts) {
  if (facts.imported) {
    ModuleChoice choice = Chosen(facts.named, Status::kOk, facts.named + L" (named with --dll)");
    choice.findings.front().path.clear();
    return choice;
  }
  const std::wstring under = InstallationDll(facts);
  std::wstring note;
  if (!under.empty() && facts.installation_dll_exists && !EqualsIgnoringAsciiCase(facts.named, under))
    note = L"; not the installation's own " + under;
  bool is_registered = false;
  for (const ModuleCopy& copy : facts.registered)
    is_registered = is_registered || EqualsIgnoringAsciiCase(copy.path, facts.named);
  if (!is_registered && !facts.registered.empty())
    note += L"; WER would load the registered " + facts.registered.front().path;
  return Chosen(facts.named, Status::kOk, facts.named + L" (named with --dll" + note + L")");
}

ModuleChoice Imported(const ModuleChoiceFacts& facts) {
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
  choice.is_text = true;
  return choice;
}

ModuleChoice AmongPresent(const ModuleChoiceFacts& facts, const std::vector<std::wstring>& present) {
  const std::wstring under = InstallationDll(facts);
  std::wstring dll = present.front();
  for (const std::wstring& name : present) {
    if (!under.empty() && EqualsIgnoringAsciiCase(name, under)) dll = name;
  }
  std::wstring others;
  for (const std::wstring& name : present) {
    if (!EqualsIgnoringAsciiCase(name, dll)) others += L"; also registered: " + name;
  }
  if (!under.empty() && facts.installation_dll_exists && !EqualsIgnoringAsciiCase(dll, under)) {
    return Chosen(
        dll, Status::kWarn,
        dll + L" is the registered module, but the installation directory " + facts.installation_directory +
            L" holds another lumorawer.dll: two installations are mixed" + others,
        L"reinstall the suite so that its registration names " + under + L", or check a given copy with --dll");
  }
  return Chosen(dll, Status::kOk,
                dll + L" (registered with WER" +
                    (EqualsIgnoringAsciiCase(dll, under) ? L", in the installation directory" : L"") + L")" + others);
}

}  // namespace

ModuleChoice JudgeModuleChoice(const ModuleChoiceFacts& facts) {
  if (!facts.named.empty()) return Named(facts);
  if (facts.imported) return Imported(facts);
  std::vector<std::wstring> present;
  for (const ModuleCopy& copy : facts.registered) {
    if (copy.exists) present.push_back(copy.path);
  }
  if (!present.empty()) return AmongPresent(facts, present);
  const std::wstring under = InstallationDll(facts);
  if (!under.empty() && facts.installation_dll_exists) {
    ModuleChoice choice = Chosen(under, Status::kOk, under + L" (in the installation directory)");
    choice.findings.front().path.clear();
    return choice;
  }
  if (!facts.registered.empty()) {
    // What WER would try to load, though it is gone: the module line then
    // says so, rather than judging a copy WER never loads.
    const std::wstring& first = facts.registered.front().path;
    return Chosen(first, Status::kOk, first + L" (registered with WER)");
  }
  ModuleChoice choice =
      Chosen(facts.beside, Status::kOk,
             facts.beside +
                 L" (beside this program: no registered lumorawer.dll exists and the installation directory "
                 L"holds none)");
  choice.findings.front().path.clear();
  return choice;
}

}  // namespace lumora::doctor
