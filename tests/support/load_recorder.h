// The libraries this test program loads, recorded (and, if asked, refused)
// through either load entry of its import table.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/import_hook.h"

namespace lumora::test {

class LoadRecorder {
 public:
  // With `fail_loads`, every load in scope fails as if there were no file.
  explicit LoadRecorder(bool fail_loads = false);
  LoadRecorder(const LoadRecorder&) = delete;
  LoadRecorder& operator=(const LoadRecorder&) = delete;
  // Either entry may be missing from the import table when the library
  // calls only the other; the recorded calls then show it.
  bool installed() const { return plain_.installed() || extended_.installed(); }

  // The dbghelp.dll paths loaded, in order.
  std::vector<std::wstring> DbgHelpLoads() const;
  void Forget() { loads_.clear(); }

 private:
  // False when the load is to fail.
  bool Record(LPCWSTR path);

  // Before the hooks: a hook may be called as soon as it is in.
  const bool fail_loads_;
  std::vector<std::wstring> loads_;
  ScopedImportHook<&::LoadLibraryW> plain_;
  ScopedImportHook<&::LoadLibraryExW> extended_;
};

}  // namespace lumora::test
