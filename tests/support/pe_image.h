// Headers, import and export tables of PE images: a 32-bit file read from
// disk (nothing of it loaded or run), or a module loaded in this process.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::test {

// A PE file read from disk; addresses inside it are found through its
// section table. ok() is false for anything but a 32-bit PE image.
class PeFile {
 public:
  explicit PeFile(const std::wstring& path);

  bool ok() const { return nt_offset_ != 0; }
  const IMAGE_NT_HEADERS32& headers() const {
    return *reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes_.data() + nt_offset_);
  }
  const IMAGE_DATA_DIRECTORY& directory(int index) const { return headers().OptionalHeader.DataDirectory[index]; }

  // The bytes at `rva`, or null when `size` bytes from there are not in the file.
  const BYTE* At(DWORD rva, size_t size = 1) const;
  BYTE* MutableAt(DWORD rva, size_t size = 1) {
    return const_cast<BYTE*>(static_cast<const PeFile*>(this)->At(rva, size));
  }
  template <typename T>
  const T* As(DWORD rva) const {
    return reinterpret_cast<const T*>(At(rva, sizeof(T)));
  }
  // The zero-terminated text at `rva` (empty when outside the file).
  std::string Text(DWORD rva) const;
  // The whole file, for what lies outside the sections (the COFF symbol and
  // string tables), or to write back after MutableAt().
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t nt_offset_ = 0;
};

// The modules `pe` imports by name, delay-loaded ones included, as written.
std::vector<std::string> ImportedModules(const PeFile& pe);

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
