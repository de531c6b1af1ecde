// The doctor's checks on this machine: each reads its family's facts (see
// machine_reader.h) and has them judged (see judges.h); none of them changes
// anything.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/finding.h"
#include "doctor/judges.h"
#include "doctor/machine_reader.h"

namespace lumora::doctor {

// Which lumorawer.dll to check: `named` (--dll) when given; else the one WER
// would load, from the registered values (the one under the installation
// first), then the installation directory, then beside this program. The
// line says where it came from and when the DLL checked is not the one under
// the installation.
Findings ChooseModule(Context& context, const std::wstring& named, std::wstring& dll_path);

Findings CheckModuleFile(const Context& context, const std::wstring& dll_path);
Findings CheckRegistration(const Context& context, const std::wstring& dll_path);
Findings CheckWerItself(const Context& context);
Findings CheckInstallation(const Context& context, const std::wstring& dll_path);
// `pid` 0: no process to compare the free space with.
Findings CheckDumpPolicy(const Context& context, const std::wstring& dll_path, DWORD pid);

}  // namespace lumora::doctor
