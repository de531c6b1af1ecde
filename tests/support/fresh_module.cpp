#include "support/fresh_module.h"

namespace lumora::test {

FreshModule::FreshModule(const std::wstring& source, const std::wstring& folder, const std::wstring& file_name)
    : scratch_(L"module") {
  folder_ = folder.empty() ? scratch_.path() : folder;
  std::wstring name = file_name.empty() ? source.substr(source.find_last_of(L'\\') + 1) : file_name;
  path_ = folder_ + L"\\" + name;
  if (CopyFileTo(source, path_)) module_.reset(::LoadLibraryW(path_.c_str()));
}

FreshModule::~FreshModule() {
  Unload();
  if (folder_ != scratch_.path()) ::DeleteFileW(path_.c_str());
}

void FreshModule::Unload() { module_.reset(); }

}  // namespace lumora::test
