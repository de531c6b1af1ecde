#include <windows.h>

#include "doctor/pe_file.h"

#include <cstddef>
#include <cstring>

#include "common/scoped_resource.h"

namespace lumora::doctor {

namespace {

// The file's bytes are read whole: module files are small, and offsets from
// the headers can then be checked against one length.
bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>& bytes) {
  const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > 64 * 1024 * 1024) return false;
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  return bytes.empty() || (::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                           read == bytes.size());
}

template <typename T>
bool At(const std::vector<unsigned char>& bytes, size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

}  // namespace

PeFacts ReadPeFacts(const std::wstring& path) {
  PeFacts facts;
  std::vector<unsigned char> bytes;
  if (!ReadWholeFile(path, bytes)) {
    facts.problem = L"cannot be read (error " + std::to_wstring(::GetLastError()) + L")";
    return facts;
  }
  facts.opened = true;
  IMAGE_DOS_HEADER dos = {};
  DWORD signature = 0;
  IMAGE_FILE_HEADER header = {};
  if (!At(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      !At(bytes, static_cast<size_t>(dos.e_lfanew), signature) || signature != IMAGE_NT_SIGNATURE ||
      !At(bytes, static_cast<size_t>(dos.e_lfanew) + 4, header)) {
    facts.problem = L"is not a Windows module (no PE header)";
    return facts;
  }
  facts.is_image = true;
  facts.machine = header.Machine;
  facts.is_dll = (header.Characteristics & IMAGE_FILE_DLL) != 0;
  const size_t optional = static_cast<size_t>(dos.e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER);
  if (!At(bytes, optional, facts.magic)) return facts;
  if (facts.magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return facts;  // exports of other layouts are not read

  IMAGE_OPTIONAL_HEADER32 optional_header = {};
  if (header.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + sizeof(IMAGE_DATA_DIRECTORY) ||
      !At(bytes, optional, optional_header) || optional_header.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return facts;
  }
  const IMAGE_DATA_DIRECTORY directory = optional_header.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0) return facts;

  // Relative addresses to file offsets through the section table.
  const size_t sections = optional + header.SizeOfOptionalHeader;
  auto file_offset = [&](DWORD rva, size_t& offset) {
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section = {};
      if (!At(bytes, sections + i * sizeof(IMAGE_SECTION_HEADER), section)) return false;
      const DWORD extent =
          section.Misc.VirtualSize > section.SizeOfRawData ? section.Misc.VirtualSize : section.SizeOfRawData;
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent) {
        offset = static_cast<size_t>(rva - section.VirtualAddress) + section.PointerToRawData;
        return offset < bytes.size();
      }
    }
    return false;
  };
  size_t offset = 0;
  IMAGE_EXPORT_DIRECTORY exports = {};
  if (!file_offset(directory.VirtualAddress, offset) || !At(bytes, offset, exports)) {
    facts.problem = L"has a damaged export directory";
    return facts;
  }
  size_t names = 0;
  if (exports.NumberOfNames > 0 && !file_offset(exports.AddressOfNames, names)) {
    facts.problem = L"has a damaged export name table";
    return facts;
  }
  for (DWORD i = 0; i < exports.NumberOfNames && i < 4096; ++i) {
    DWORD name_rva = 0;
    size_t name = 0;
    if (!At(bytes, names + i * sizeof(DWORD), name_rva) || !file_offset(name_rva, name)) {
      facts.problem = L"has a damaged export name table";
      return facts;
    }
    std::string text;
    while (name < bytes.size() && bytes[name] != 0 && text.size() < 256) text += static_cast<char>(bytes[name++]);
    facts.exports.push_back(text);
  }
  return facts;
}

}  // namespace lumora::doctor
