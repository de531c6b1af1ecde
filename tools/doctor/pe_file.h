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
  std::wstring problem;              // why it could not be read as an image
};

// Reads the headers and export names of `path`. Bounds are checked against
// the file's size at every step: a damaged file gives `problem`, not a crash.
PeFacts ReadPeFacts(const std::wstring& path);

}  // namespace lumora::doctor
