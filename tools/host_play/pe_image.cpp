#include <windows.h>

#include "host_play/pe_image.h"

#include <algorithm>
#include <cstddef>

#include "common/scoped_resource.h"

namespace lumora::host_play {

namespace {

// Module files are small; anything larger is not one, and reading it whole
// would only cost the memory.
constexpr LONGLONG kLargestFile = 64 * 1024 * 1024;

bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
  const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kLargestFile) return false;
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  return bytes.empty() ||
         (::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size());
}

}  // namespace

PeFile::PeFile(const std::wstring& path) {
  opened_ = ReadWholeFile(path, bytes_);
  if (!opened_) {
    // The owner of the file handle keeps the error across its close.
    read_error_ = ::GetLastError();
    bytes_.clear();
    return;
  }
  if (file_header() == nullptr || magic() != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return;
  const size_t offset = static_cast<size_t>(reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data())->e_lfanew);
  if (AtFileOffset(offset, sizeof(IMAGE_NT_HEADERS32)) != nullptr) nt_offset_ = offset;
}

const BYTE* PeFile::AtFileOffset(size_t offset, size_t size) const {
  if (offset > bytes_.size() || bytes_.size() - offset < size) return nullptr;
  return reinterpret_cast<const BYTE*>(bytes_.data()) + offset;
}

const IMAGE_FILE_HEADER* PeFile::file_header() const {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(AtFileOffset(0, sizeof(IMAGE_DOS_HEADER)));
  if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
  const size_t offset = static_cast<size_t>(dos->e_lfanew);
  DWORD signature = 0;
  const BYTE* at = AtFileOffset(offset, sizeof(signature));
  if (at == nullptr) return nullptr;
  std::copy(at, at + sizeof(signature), reinterpret_cast<BYTE*>(&signature));
  if (signature != IMAGE_NT_SIGNATURE) return nullptr;
  return reinterpret_cast<const IMAGE_FILE_HEADER*>(
      AtFileOffset(offset + sizeof(signature), sizeof(IMAGE_FILE_HEADER)));
}

WORD PeFile::magic() const {
  if (file_header() == nullptr) return 0;
  const size_t offset = static_cast<size_t>(reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data())->e_lfanew) +
                        sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
  const BYTE* at = AtFileOffset(offset, sizeof(WORD));
  if (at == nullptr) return 0;
  WORD value = 0;
  std::copy(at, at + sizeof(value), reinterpret_cast<BYTE*>(&value));
  return value;
}

bool PeFile::FileOffset(DWORD rva, size_t& offset) const {
  if (!ok()) return false;
  const auto sections = static_cast<size_t>(reinterpret_cast<const BYTE*>(IMAGE_FIRST_SECTION(&headers())) -
                                            reinterpret_cast<const BYTE*>(bytes_.data()));
  for (WORD i = 0; i < headers().FileHeader.NumberOfSections; ++i) {
    const auto* section = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        AtFileOffset(sections + i * sizeof(IMAGE_SECTION_HEADER), sizeof(IMAGE_SECTION_HEADER)));
    if (section == nullptr) return false;
    const DWORD extent = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
    if (rva < section->VirtualAddress || rva - section->VirtualAddress >= extent) continue;
    offset = static_cast<size_t>(rva - section->VirtualAddress) + section->PointerToRawData;
    return offset < bytes_.size();
  }
  return false;
}

const BYTE* PeFile::At(DWORD rva, size_t size) const {
  size_t offset = 0;
  return FileOffset(rva, offset) ? AtFileOffset(offset, size) : nullptr;
}

std::string PeFile::Text(DWORD rva) const {
  std::string text;
  for (const BYTE* at = At(rva); at != nullptr && *at != 0; at = At(++rva)) text += static_cast<char>(*at);
  return text;
}

std::vector<std::string> ImportedModules(const PeFile& pe) {
  std::vector<std::string> modules;
  if (!pe.ok()) return modules;
  const IMAGE_DATA_DIRECTORY& imports = pe.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (imports.VirtualAddress != 0) {
    for (DWORD at = imports.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      const auto* descriptor = pe.As<IMAGE_IMPORT_DESCRIPTOR>(at);
      if (descriptor == nullptr || descriptor->Name == 0) break;
      modules.push_back(pe.Text(descriptor->Name));
    }
  }
  const IMAGE_DATA_DIRECTORY& delayed = pe.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
  if (delayed.VirtualAddress != 0) {
    for (DWORD at = delayed.VirtualAddress;; at += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
      const auto* descriptor = pe.As<IMAGE_DELAYLOAD_DESCRIPTOR>(at);
      if (descriptor == nullptr || descriptor->DllNameRVA == 0) break;
      modules.push_back(pe.Text(descriptor->DllNameRVA));
    }
  }
  return modules;
}

}  // namespace lumora::host_play
