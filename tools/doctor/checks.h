// The doctor's checks on this machine, in the order of the report: each
// family's facts are read (machine_reader.h) and judged (judges.h); nothing
// is changed.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/finding.h"
#include "doctor/judges.h"
#include "doctor/machine_reader.h"

namespace lumora::doctor {

// Every family's lines. `named` is --dll's full path or empty, `pid` 0 when
// no process is given; `dll_path` is set to the module judged, which a
// simulation then loads.
Findings CheckMachine(Context& context, const std::wstring& named, DWORD pid, std::wstring& dll_path);

}  // namespace lumora::doctor
