// What a dump file's header says: whether it is a minidump at all, and of
// which type it was written. The host play describes the dump it finds
// with this, and so do the stand-in reporter and the tests.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::host_play {

struct MinidumpHeaderFacts {
  bool opened = false;       // the file could be opened for reading
  bool is_minidump = false;  // a whole MINIDUMP_HEADER with the "MDMP" signature
  DWORD bytes = 0;           // the file's size (low half)
  // The low half of MINIDUMP_HEADER.Flags: the MINIDUMP_TYPE written (every
  // type bit lies there); 0 when not a minidump.
  DWORD type = 0;
};

// Reads only the header; the file may still be open in its writer.
MinidumpHeaderFacts ReadMinidumpHeader(const std::wstring& path);

// The same facts from a file's bytes already in memory.
MinidumpHeaderFacts MinidumpHeaderOf(const std::string& bytes);

}  // namespace lumora::host_play
