// A 32-bit PE file read from disk, nothing of it loaded or run: what the
// doctor checks in the module it ships beside, and what the tests read in
// the images they build.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::host_play {

// The file is read whole when constructed; every look-up afterwards is
// checked against its length, so a damaged file gives null or false, never a
// read past the bytes.
class PeFile {
 public:
  explicit PeFile(const std::wstring& path);

  // The bytes could be read; otherwise read_error() is the failing call's
  // last error.
  bool opened() const { return opened_; }
  DWORD read_error() const { return read_error_; }
  // "MZ", a "PE\0\0" signature and the file header lie inside the file, of
  // any layout; null otherwise.
  const IMAGE_FILE_HEADER* file_header() const;
  // The optional header's magic (0x10B for PE32, 0x20B for PE32+); 0 when
  // the file ends before it.
  WORD magic() const;

  // The whole 32-bit headers lie inside the file with the PE32 magic: only
  // then do headers(), directory() and the look-ups by address answer.
  bool ok() const { return nt_offset_ != 0; }
  const IMAGE_NT_HEADERS32& headers() const {
    return *reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes_.data() + nt_offset_);
  }
  const IMAGE_DATA_DIRECTORY& directory(int index) const { return headers().OptionalHeader.DataDirectory[index]; }

  // Where `rva` lies in the file, through the first section that holds it;
  // false when no section does or the place is past the file's end.
  bool FileOffset(DWORD rva, size_t& offset) const;
  // `size` bytes at file offset `offset`, or null when they are not all in
  // the file.
  const BYTE* AtFileOffset(size_t offset, size_t size) const;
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
  bool opened_ = false;
  DWORD read_error_ = ERROR_SUCCESS;
  size_t nt_offset_ = 0;
};

// The modules `pe` imports by name, delay-loaded ones included, as written.
std::vector<std::string> ImportedModules(const PeFile& pe);

}  // namespace lumora::host_play
