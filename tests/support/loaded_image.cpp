#include <windows.h>

#include "support/loaded_image.h"

namespace lumora::test {

bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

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
