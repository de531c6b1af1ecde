#include "support/import_hook.h"

#include <cstring>

namespace lumora::test {

HMODULE ThisModule() { return ::GetModuleHandleW(nullptr); }

namespace {

void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return nullptr;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name;
       ++import) {
    if (_stricmp(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (import->OriginalFirstThunk ? import->OriginalFirstThunk
                                                                                         : import->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

void WriteSlot(void** slot, void* value) {
  DWORD old_protection = 0;
  ::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old_protection);
  *slot = value;
  ::VirtualProtect(slot, sizeof(void*), old_protection, &old_protection);
  ::FlushInstructionCache(::GetCurrentProcess(), slot, sizeof(void*));
}

}  // namespace

ScopedImportHook::ScopedImportHook(HMODULE module, const char* dll, const char* function, void* replacement, int) {
  if (module == nullptr) return;
  slot_ = FindImportSlot(module, dll, function);
  if (slot_ == nullptr) return;
  original_ = *slot_;
  WriteSlot(slot_, replacement);
}

ScopedImportHook::~ScopedImportHook() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

void* ExportOf(const char* dll, const char* function) {
  HMODULE module = ::GetModuleHandleA(dll);
  return module ? reinterpret_cast<void*>(::GetProcAddress(module, function)) : nullptr;
}

}  // namespace lumora::test
