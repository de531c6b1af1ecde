// Headers, import and export tables of PE images: a 32-bit file read from
// disk (the shared reader the doctor uses too), or a module loaded in this
// process.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host_play/pe_image.h"

namespace lumora::test {

using host_play::ImportedModules;
using host_play::PeFile;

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
