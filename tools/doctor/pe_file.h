// What a module file is, read from the file itself (never loaded).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::doctor {

struct PeFacts {
  bool opened = false;               // the file could be read
  bool is_image = false;             // "MZ" header and a "PE\0\0" signature inside the file
  bool is_dll = false;               // IMAGE_FILE_DLL
  WORD machine = 0;                  // IMAGE_FILE_HEADER.Machine
  WORD magic = 0;                    // optional header magic: 0x10B for PE32, 0x20B for PE32+
  std::vector<std::string> exports;  // names in the export directory, in its order
  // A section's bytes run past the end of the file: a copy cut short, which
  // the loader refuses.
  bool cut_short = false;
  ULONGLONG file_size = 0;
  DWORD read_error = ERROR_SUCCESS;  // when not opened
  std::wstring problem;              // why it could not be read as an image

  bool Exports(const char* name) const;
  // A 32-bit x86 module of the layout the suite's programs have.
  bool IsPe32I386() const { return is_image && machine == IMAGE_FILE_MACHINE_I386 && magic == 0x10B; }
};

// Reads the headers and export names of `path`. Bounds are checked against
// the file's size at every step: a damaged file gives `problem`, not a crash.
PeFacts ReadPeFacts(const std::wstring& path);

}  // namespace lumora::doctor
