// What the dump subsystem shares between its own files and shows its tests.
// Not for callers outside src/dump: they use the public headers beside it.
#pragma once

#include <windows.h>

#include <dbghelp.h>

#include <string>

#include "common/system_library.h"
#include "dump/dbghelp_choice.h"

namespace lumora {

// The chosen dbghelp.dll, still loaded, with its MiniDumpWriteDump: the
// writer writes with exactly the copy the choice names. `module` and `write`
// are null with DbgHelpCopy::kNone; a copy passed over is freed before the
// next one is loaded. `executable_path` null: the running executable.
struct LoadedDbgHelp {
  DbgHelpChoice choice;
  SharedModuleHandle module;
  decltype(::MiniDumpWriteDump)* write = nullptr;
};
LoadedDbgHelp LoadChosenDbgHelp(const std::wstring* executable_path);

// The value as UTF-16 text whatever its type (its bytes up to the first NUL),
// looked up in the 64-bit view then the 32-bit one; `default_text` when the
// key opens in neither, the value is missing, or its data is longer than
// 1024 bytes. An empty value gives the empty text, not the default.
std::wstring ReadRegistryStringOrDefault(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                                         const std::wstring& default_text);

// True when "dodaredad+.exe" lies beside the file of the module that holds
// this code. The folder is worked out once; the file is looked for on every
// call.
bool IsPhotoViewerInstallation() noexcept;

// "refproportion" (read once per loaded instance), 0 to 10; a number outside
// that range, or a text that does not start with a number, gives 3.
int GetRefProportion() noexcept;

}  // namespace lumora
