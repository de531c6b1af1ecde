#include <windows.h>

#include "doctor/checks.h"

namespace lumora::doctor {

Findings ChooseModule(Context& context, const std::wstring& named, std::wstring& dll_path) {
  ModuleChoice choice = JudgeModuleChoice(ReadModuleChoiceFacts(context, named));
  dll_path = choice.dll;
  context.module_is_text = choice.is_text;
  context.module_is_installation = choice.is_installation;
  return choice.findings;
}

Findings CheckModuleFile(const Context& context, const std::wstring& dll_path) {
  return JudgeModuleFile(ReadModuleFileFacts(context, dll_path));
}

Findings CheckRegistration(const Context& context, const std::wstring& dll_path) {
  return JudgeRegistration(ReadRegistrationFacts(context, dll_path));
}

Findings CheckWerItself(const Context& context) { return JudgeWer(ReadWerFacts(context)); }

Findings CheckInstallation(const Context& context, const std::wstring& dll_path) {
  return JudgeInstallation(ReadInstallationFacts(context, dll_path));
}

Findings CheckDumpPolicy(const Context& context, const std::wstring& dll_path, DWORD pid) {
  return JudgeDump(ReadDumpFacts(context, dll_path, pid));
}

}  // namespace lumora::doctor
