// A suite installation in a registry sandbox, as the module finds one.
#pragma once

#include <windows.h>

#include <string>

#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {

// The machine's "InstallRoot" names an existing folder, whose lumora6 folder
// holds the suite's files; `status` is the write of that value.
struct Installation {
  explicit Installation(const RegistrySandbox& sandbox);
  std::wstring dbghelp() const { return directory + L"\\dbghelp.dll"; }
  // Puts a copy of `source` in the installation as its dbghelp.dll.
  bool Place(const std::wstring& source) const { return CopyFileTo(source, dbghelp()); }

  ScratchDir root;
  std::wstring directory;
  LONG status = ERROR_INVALID_FUNCTION;
};

}  // namespace lumora::test
