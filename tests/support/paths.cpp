#include "support/paths.h"

#include "common/own_module.h"
#include "common/scoped_resource.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace lumora::test {

std::wstring BinDir() {
  const std::wstring path = GetRunningProgramPath();
  return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring BinPath(const std::wstring& file_name) { return BinDir() + L"\\" + file_name; }

ScratchDir::ScratchDir(const std::wstring& label) {
  static std::atomic<unsigned> counter{0};
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  for (;;) {
    const std::filesystem::path path = temp / (L"lumora-" + label + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                                               L"-" + std::to_wstring(counter++));
    path_ = path.wstring();
    // False without an error: the name was taken (a process of an earlier
    // run with this id left it behind), so try the next.
    if (std::filesystem::create_directory(path, error) || error) return;
  }
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

std::wstring ScratchDir::Make(const std::wstring& relative_folder) const {
  const std::filesystem::path path = std::filesystem::path(path_) / relative_folder;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return path.wstring();
}

bool FileExists(const std::wstring& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

namespace {

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  const ScopedFileHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && ::GetFileInformationByHandle(file.get(), &info) != FALSE;
}

}  // namespace

bool IsSameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION first = {}, second = {};
  if (!FileIdentity(a, first) || !FileIdentity(b, second)) return false;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

bool CopyFileTo(const std::wstring& from, const std::wstring& to) {
  std::error_code error;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

bool WriteTextFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return !file.fail();
}

// Not a stream: the file is often still open in the process that writes it
// (a chain's output, a dump being written), and only an open that shares
// writing and deleting reads it then.
std::string ReadFileBytes(const std::wstring& path) {
  const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string bytes;
  char chunk[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
  return bytes;
}

// Not std::filesystem::remove_all: Wine shows a Unix link to a folder as a
// plain folder, and remove_all, having emptied the folder through the link,
// never comes back from it (seen here). The walk below removes what it finds
// and goes on.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const ScopedFindHandle find(::FindFirstFileW((path + L"\\*").c_str(), &data));
  if (find) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find.get(), &data));
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace lumora::test
