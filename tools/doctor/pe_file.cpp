/*
 * Reads a module's headers and export names as plain data, in stages: file readable, PE header
 * present, 32-bit layout, sections, export directory, names. Each stage that cannot go on returns
 * what is known so far and leaves the later fields at their defaults. An empty export list or a
 * false `cut_short` may therefore mean that the stage was not reached, so look at `opened`,
 * `is_image`, `magic` and `problem` too.
 */
#include <windows.h>

#include "doctor/pe_file.h"

#include <cstddef>
#include <cstring>

#include "doctor/finding.h"
#include "host_play/pe_image.h"

namespace lumora::doctor {

namespace {

// The section table follows the optional header; each section's raw bytes
// must lie inside the file.
bool SectionsRunPastTheEnd(const host_play::PeFile& pe) {
  const std::string& bytes = pe.bytes();
  const IMAGE_FILE_HEADER* header = pe.file_header();
  LONG nt = 0;
  // Copied out rather than read through a cast pointer, since the file's bytes promise no
  // alignment. The caller has already found a file header, so the DOS header lies inside the file.
  std::memcpy(&nt, bytes.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof(nt));
  // Uses the size the file states for its optional header: with e_lfanew 128 and a size of 224 the
  // table starts at 128 + 4 + 20 + 224 = 376.
  const size_t table =
      static_cast<size_t>(nt) + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER) + header->SizeOfOptionalHeader;
  for (WORD i = 0; i < header->NumberOfSections; ++i) {
    const BYTE* entry = pe.AtFileOffset(table + i * sizeof(IMAGE_SECTION_HEADER), sizeof(IMAGE_SECTION_HEADER));
    // The section table itself is cut off, which counts as cut short too.
    if (entry == nullptr) return true;
    IMAGE_SECTION_HEADER section = {};
    std::memcpy(&section, entry, sizeof(section));
    // A section without raw data, such as one for zeroed variables, takes up no bytes in the file,
    // so its pointer is not judged.
    if (section.SizeOfRawData == 0) continue;
    // Added in 64 bits: as DWORDs, 0xFFFFFF00 + 0x200 would wrap to 0x100 and seem to fit.
    if (static_cast<ULONGLONG>(section.PointerToRawData) + section.SizeOfRawData > bytes.size()) return true;
  }
  return false;
}

}  // namespace

bool PeFacts::Exports(const char* name) const {
  for (const std::string& exported : exports) {
    if (exported == name) return true;
  }
  return false;
}

PeFacts ReadPeFacts(const std::wstring& path) {
  PeFacts facts;
  const host_play::PeFile pe(path);
  if (!pe.opened()) {
    facts.read_error = pe.read_error();
    facts.problem = L"cannot be read: " + Win32ErrorText(pe.read_error());
    return facts;
  }
  facts.opened = true;
  facts.file_size = pe.bytes().size();
  const IMAGE_FILE_HEADER* header = pe.file_header();
  if (header == nullptr) {
    facts.problem = L"is not a Windows module (no PE header)";
    return facts;
  }
  facts.is_image = true;
  facts.machine = header->Machine;
  facts.is_dll = (header->Characteristics & IMAGE_FILE_DLL) != 0;
  facts.magic = pe.magic();
  if (facts.magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return facts;  // exports of other layouts are not read
  facts.cut_short = SectionsRunPastTheEnd(pe);

  // The export entry is the first data directory, so the optional header must reach just past one
  // entry and the stated count must be above 0. Otherwise the module counts as one without
  // exports, and no problem is set.
  if (!pe.ok() ||
      header->SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + sizeof(IMAGE_DATA_DIRECTORY) ||
      pe.headers().OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return facts;
  }
  const IMAGE_DATA_DIRECTORY& directory = pe.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (directory.VirtualAddress == 0) return facts;

  const auto* exports = pe.As<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  if (exports == nullptr) {
    facts.problem = L"has a damaged export directory";
    return facts;
  }
  // The name table is read on from where it starts in the file, each entry
  // checked against the file's end.
  size_t names = 0;
  if (exports->NumberOfNames > 0 && !pe.FileOffset(exports->AddressOfNames, names)) {
    facts.problem = L"has a damaged export name table";
    return facts;
  }
  const std::string& bytes = pe.bytes();
  // The cap bounds the work when a damaged header claims a huge count; names after the first 4096
  // are not listed.
  for (DWORD i = 0; i < exports->NumberOfNames && i < 4096; ++i) {
    DWORD name_rva = 0;
    size_t name = 0;
    const BYTE* entry = pe.AtFileOffset(names + i * sizeof(DWORD), sizeof(DWORD));
    if (entry != nullptr) std::memcpy(&name_rva, entry, sizeof(name_rva));
    if (entry == nullptr || !pe.FileOffset(name_rva, name)) {
      // Names read before the damaged entry stay in the list.
      facts.problem = L"has a damaged export name table";
      return facts;
    }
    // A name ends at its zero byte, at the end of the file or at 256 characters, so a longer one
    // is kept shortened.
    std::string text;
    while (name < bytes.size() && bytes[name] != 0 && text.size() < 256) text += bytes[name++];
    facts.exports.push_back(text);
  }
  return facts;
}

}  // namespace lumora::doctor
