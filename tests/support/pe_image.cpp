#include <windows.h>

#include "support/pe_image.h"

#include <algorithm>

#include "support/paths.h"

namespace lumora::test {

PeFile::PeFile(const std::wstring& path) : bytes_(ReadFileBytes(path)) {
  if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data());
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return;
  const size_t offset = static_cast<size_t>(dos->e_lfanew);
  if (offset + sizeof(IMAGE_NT_HEADERS32) > bytes_.size()) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes_.data() + offset);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return;
  nt_offset_ = offset;
}

const BYTE* PeFile::At(DWORD rva, size_t size) const {
  if (!ok()) return nullptr;
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(&headers());
  for (WORD i = 0; i < headers().FileHeader.NumberOfSections; ++i, ++section) {
    if (reinterpret_cast<const char*>(section + 1) > bytes_.data() + bytes_.size()) return nullptr;
    const DWORD extent = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
    if (rva < section->VirtualAddress || rva - section->VirtualAddress >= extent) continue;
    const size_t offset = section->PointerToRawData + (rva - section->VirtualAddress);
    if (offset + size > bytes_.size()) return nullptr;
    return reinterpret_cast<const BYTE*>(bytes_.data()) + offset;
  }
  return nullptr;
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

const IMAGE_NT_HEADERS* LoadedHeaders(HMODULE module) {
  if (module == nullptr) return nullptr;
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

std::vector<LoadedImport> LoadedImports(HMODULE module) {
  std::vector<LoadedImport> imports;
  const IMAGE_NT_HEADERS* nt = LoadedHeaders(module);
  if (nt == nullptr) return imports;
  auto* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return imports;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
       ++import) {
    std::string dll = reinterpret_cast<const char*>(base + import->Name);
    for (char& c : dll) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Without the hint table the loader's own entries are the names.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (import->OriginalFirstThunk ? import->OriginalFirstThunk : import->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      void** slot = reinterpret_cast<void**>(&slots->u1.Function);
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        imports.push_back({dll, "#" + std::to_string(IMAGE_ORDINAL(names->u1.Ordinal)), slot});
        continue;
      }
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      imports.push_back({dll, reinterpret_cast<const char*>(by_name->Name), slot});
    }
  }
  return imports;
}

}  // namespace lumora::test
