#include <windows.h>

#include <dbghelp.h>

#include "host_play/minidump_header.h"

#include <cstring>

#include "common/scoped_resource.h"

namespace lumora::host_play {

namespace {

void Judge(const void* header_bytes, size_t size, MinidumpHeaderFacts& facts) {
  MINIDUMP_HEADER header = {};
  if (size < sizeof(header)) return;
  std::memcpy(&header, header_bytes, sizeof(header));
  // "MDMP" as it lies in the file (the SDK's MINIDUMP_SIGNATURE is a
  // multi-character constant, which this build refuses).
  if (std::memcmp(&header.Signature, "MDMP", 4) != 0) return;
  facts.is_minidump = true;
  facts.type = static_cast<DWORD>(header.Flags);
}

}  // namespace

MinidumpHeaderFacts ReadMinidumpHeader(const std::wstring& path) {
  MinidumpHeaderFacts facts;
  const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return facts;
  facts.opened = true;
  facts.bytes = ::GetFileSize(file.get(), nullptr);
  unsigned char header[sizeof(MINIDUMP_HEADER)] = {};
  DWORD read = 0;
  if (::ReadFile(file.get(), header, sizeof(header), &read, nullptr)) Judge(header, read, facts);
  return facts;
}

MinidumpHeaderFacts MinidumpHeaderOf(const std::string& bytes) {
  MinidumpHeaderFacts facts;
  facts.opened = true;
  facts.bytes = static_cast<DWORD>(bytes.size());
  Judge(bytes.data(), bytes.size(), facts);
  return facts;
}

}  // namespace lumora::host_play
