// The doctor's judges: each turns one family's facts into its report lines.
// A judge reads no registry, opens no file and starts nothing, so the same
// facts give the same lines wherever they were gathered.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/facts.h"
#include "doctor/finding.h"

namespace lumora::doctor {

// Which lumorawer.dll the other checks judge, and the install.module line.
struct ModuleChoice {
  std::wstring dll;
  bool is_text = false;          // a path from imported settings: never opened
  bool is_installation = false;  // the installation's own lumorawer.dll
  Findings findings;
};
ModuleChoice JudgeModuleChoice(const ModuleChoiceFacts& facts);

// One spelling for paths that name one file: separators, letter case and
// the \\?\ prefix aside.
std::wstring NormalisedPath(const std::wstring& path);
bool SamePath(const std::wstring& a, const std::wstring& b);

// module: exists, PE32 (i386) DLL, exports exactly the three callbacks by
// name, carries a version resource.
Findings JudgeModuleFile(const ModuleFileFacts& facts);

// registration.machine, registration.user, registration.stale.
Findings JudgeRegistration(const RegistrationFacts& facts);

// wer.disabled, wer.excluded, wer.service.
Findings JudgeWer(const WerFacts& facts);

// install.directory, install.writable, install.per-user, install.reporter,
// install.dbghelp.
Findings JudgeInstallation(const InstallationFacts& facts);

// The folder install.writable judges: the installation's, which holds the
// dbghelp.dll and the reporter the module takes; the DLL's own only where
// there is no installation folder.
std::wstring WritableFolder(const InstallationDirectoryFinding& found, bool found_is_folder,
                            const std::wstring& dll_path);

// The two installation lines that judge files: install.reporter and
// install.dbghelp.
Finding JudgeReporter(const ReporterFacts& facts);
Finding JudgeDbghelp(const DbghelpFacts& facts);

// dump.policy, dump.temp and, with a process, dump.space.
Findings JudgeDump(const DumpFacts& facts);

// The first build whose WER reads the per-user list (Windows 10 2004).
constexpr DWORD kFirstBuildWithPerUserModules = 19041;

}  // namespace lumora::doctor
