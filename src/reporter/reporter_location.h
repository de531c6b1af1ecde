#pragma once

#include <string>

#include "common/own_module.h"

namespace lumora {

// Full path of dorederevoziva.exe: beside this module if it exists there,
// else "<InstallRoot>\lumora6\dorederevoziva.exe" from HKEY_CURRENT_USER
// (only where MayPerUserSettingsChooseCode() allows), then
// HKEY_LOCAL_MACHINE (not tested for existence); empty when neither. A value
// that holds a quote counts as missing.
std::wstring FindCrashReporterPath();

}  // namespace lumora
