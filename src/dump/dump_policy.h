// The user's dump policy (HKEY_CURRENT_USER of the host process).
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The value as UTF-16 text whatever its type, looked up in the 64-bit view
// then the 32-bit one; `default_text` when it cannot be read or its data is
// longer than 1024 bytes.
std::wstring ReadRegistryStringOrDefault(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                                         const std::wstring& default_text);

// True when "dodaredad+.exe" lies beside this module's own file.
bool IsPhotoViewerInstallation();

// True when dumps shall hold the full memory. The common value is read once;
// beside the photo viewer, the viewer's own value decides on every call.
bool IsFullDumpEnabled();

// "refproportion" (read once), 0 to 10; anything else gives 3.
int GetRefProportion();

// One draw of the generator against GetRefProportion(); seeded from the
// calendar time on the first draw of the loaded instance.
bool ShouldAddReferencedMemory();

}  // namespace lumora
