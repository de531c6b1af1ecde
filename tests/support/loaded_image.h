// Headers and the import address table of a module loaded in this process,
// as the loader laid it out. (A PE file on disk is read by
// host_play/pe_image.h, which the doctor uses too.)
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::test {

// Whether a module of this name or path is loaded in this process. Out of
// line, so each call reads this program's import slot afresh while a test
// intercepts GetModuleHandleW.
bool IsLoaded(const std::wstring& path);

// The NT headers of a module loaded in this process; null when it is none.
const IMAGE_NT_HEADERS* LoadedHeaders(HMODULE module);

// One entry of a loaded module's import address table.
struct LoadedImport {
  std::string dll;   // lower case
  std::string name;  // "#<ordinal>" for an import by ordinal
  void** slot;       // the entry the loader filled in
};
std::vector<LoadedImport> LoadedImports(HMODULE module);

}  // namespace lumora::test
