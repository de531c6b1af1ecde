// A freshly loaded instance of a DLL: a copy under a new file name, loaded
// with LoadLibraryW (so its process-wide values start empty), freed and
// deleted at scope end.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"
#include "common/proc_address.h"
#include "support/paths.h"

namespace lumora::test {

class FreshModule {
 public:
  // `source` is a full path (e.g. BinPath(L"lumorawer.dll")); the copy goes
  // into `folder` (a fresh scratch folder when empty) as `file_name`
  // (the source's own name when empty).
  explicit FreshModule(const std::wstring& source, const std::wstring& folder = L"",
                       const std::wstring& file_name = L"");
  ~FreshModule();
  FreshModule(const FreshModule&) = delete;
  FreshModule& operator=(const FreshModule&) = delete;

  HMODULE get() const { return module_.get(); }
  explicit operator bool() const { return static_cast<bool>(module_); }
  const std::wstring& path() const { return path_; }
  const std::wstring& folder() const { return folder_; }

  template <typename Function>
  Function* Export(const char* name) const {
    return ProcAddress<Function>(module_.get(), name);
  }

  void Unload();  // frees the module now (the copy stays until scope end)

 private:
  ScratchDir scratch_;
  std::wstring folder_;
  std::wstring path_;
  ScopedModule module_;
};

}  // namespace lumora::test
