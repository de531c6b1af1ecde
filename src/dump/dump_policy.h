// The user's dump policy (HKEY_CURRENT_USER of the host process).
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The value as UTF-16 text whatever its type (its bytes up to the first NUL),
// looked up in the 64-bit view then the 32-bit one; `default_text` when the
// key opens in neither, the value is missing, or its data is longer than
// 1024 bytes. An empty value gives the empty text, not the default. For tests
// and the doctor; the module itself calls IsFullDumpEnabled and
// ShouldAddReferencedMemory.
std::wstring ReadRegistryStringOrDefault(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                                         const std::wstring& default_text);

// True when "dodaredad+.exe" lies beside the file of the module that holds
// this code. The folder is worked out once; the file is looked for on every
// call. For tests and the doctor; the module itself calls IsFullDumpEnabled.
bool IsPhotoViewerInstallation() noexcept;

// True when dumps shall hold the full memory. The common value is read once
// per loaded instance; beside the photo viewer, the viewer's own value
// decides on every call (a missing one meaning off).
bool IsFullDumpEnabled() noexcept;

// "refproportion" (read once per loaded instance), 0 to 10; a number outside
// that range, or a text that does not start with a number, gives 3. For
// tests and the doctor; the module itself calls ShouldAddReferencedMemory.
int GetRefProportion() noexcept;

// One draw of the generator against GetRefProportion(); seeded from the
// calendar time in whole seconds on the first draw of the loaded instance.
bool ShouldAddReferencedMemory() noexcept;

}  // namespace lumora
