// The suite's registry keys, and opening a key in one registry view or the
// other.
#pragma once

#include <windows.h>

#include "common/scoped_resource.h"

namespace lumora {

// The suite's settings, under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE alike
// ("InstallRoot", "fulldump", "refproportion").
inline constexpr wchar_t kSuiteKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";

// The suite's entry in the machine's list of installed programs
// ("LocationRoot").
inline constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvanta Lumora";

// The photo viewer's own settings, under HKEY_CURRENT_USER ("fulldump").
inline constexpr wchar_t kPhotoViewerKey[] = L"Software\\Corvanta\\dodaredad+";

// The values the module reads under those keys.
inline constexpr wchar_t kInstallRootValue[] = L"InstallRoot";
inline constexpr wchar_t kLocationRootValue[] = L"LocationRoot";
inline constexpr wchar_t kFullDumpValue[] = L"fulldump";
inline constexpr wchar_t kRefProportionValue[] = L"refproportion";

// `sub_key` of `root` opened with `first_access`, or, only where that open
// fails, with `second_access`. The two masks carry the registry view
// (KEY_WOW64_32KEY, KEY_WOW64_64KEY), so each caller shows in one line which
// view it tries first. An empty owner when neither opens.
ScopedRegKey OpenKeyInEitherView(HKEY root, const wchar_t* sub_key, REGSAM first_access, REGSAM second_access);

}  // namespace lumora
