#include <windows.h>

#include "host_play/dump_files.h"

#include "common/scoped_resource.h"
#include "common/temp_directory.h"

namespace lumora::host_play {

std::wstring TempDirectory() { return GetTempDirectory(); }

DumpFiles DumpFilesInTemp() {
  DumpFiles files;
  const std::wstring temp = TempDirectory();
  if (temp.empty()) return files;
  WIN32_FIND_DATAW data;
  const ScopedFindHandle find(::FindFirstFileW((temp + L"*.dmp").c_str(), &data));
  if (!find) return files;
  do {
    files[data.cFileName] =
        (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  } while (::FindNextFileW(find.get(), &data));
  return files;
}

void RemoveDumpFilesInTemp() {
  const std::wstring temp = TempDirectory();
  for (const auto& file : DumpFilesInTemp()) ::DeleteFileW((temp + file.first).c_str());
}

}  // namespace lumora::host_play
