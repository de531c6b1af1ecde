#pragma once

#include <string>

namespace lumora {

// Directory of this module's own file, without the trailing backslash;
// empty when the module handle cannot be had. For tests and the doctor; the
// module itself calls FindCrashReporterPath.
std::wstring GetOwnModuleDirectory();

// Full path of dorederevoziva.exe: beside this module if it exists there,
// else "<InstallRoot>\lumora6\dorederevoziva.exe" from HKEY_CURRENT_USER
// (only where MayPerUserSettingsChooseCode() allows), then
// HKEY_LOCAL_MACHINE (not tested for existence); empty when neither. A value
// that holds a quote counts as missing.
std::wstring FindCrashReporterPath();

}  // namespace lumora
