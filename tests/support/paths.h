// Files and folders for tests.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::test {

// Folder of the running test program (test-bin/); the helper programs and
// the test DLLs are built into the same folder, and copies of the module and
// the doctor are put there. (The running program's own file, to start it
// again for one of its cases, is GetRunningProgramPath() of
// common/own_module.h.)
std::wstring BinDir();
std::wstring BinPath(const std::wstring& file_name);

// A fresh, empty folder under the system temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::wstring& label = L"scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + "\" + relative; creates intermediate folders of `relative`.
  std::wstring Make(const std::wstring& relative_folder) const;
  std::wstring Join(const std::wstring& relative) const { return path_ + L"\\" + relative; }

 private:
  std::wstring path_;
};

bool FileExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
// True when `text` (a path, often) ends with `tail`.
bool EndsWith(const std::wstring& text, const std::wstring& tail);
// True when both paths name one existing file (same volume and file index).
// A 32-bit process under WOW64 is told "system32" for a module it loaded
// from "syswow64"; the file system redirects the one to the other, so such a
// pair is the same file.
bool IsSameFile(const std::wstring& a, const std::wstring& b);
// Copies `from` to `to` (overwriting); false with the error on failure.
bool CopyFileTo(const std::wstring& from, const std::wstring& to);
bool WriteTextFile(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
void RemoveTree(const std::wstring& path);

}  // namespace lumora::test
