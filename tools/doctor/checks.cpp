#include <windows.h>

#include "doctor/checks.h"

namespace lumora::doctor {

Findings CheckMachine(Context& context, const std::wstring& named, DWORD pid, std::wstring& dll_path) {
  ModuleChoice choice = JudgeModuleChoice(ReadModuleChoiceFacts(context, named));
  dll_path = choice.dll;
  context.module_is_text = choice.is_text;
  context.module_is_installation = choice.is_installation;
  Findings findings = choice.findings;
  for (Findings more : {JudgeModuleFile(ReadModuleFileFacts(context, dll_path)),
                        JudgeRegistration(ReadRegistrationFacts(context, dll_path)), JudgeWer(ReadWerFacts(context)),
                        JudgeInstallation(ReadInstallationFacts(context, dll_path)),
                        JudgeDump(ReadDumpFacts(context, dll_path, pid))}) {
    for (Finding& finding : more) findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace lumora::doctor
