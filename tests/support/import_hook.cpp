#include "support/import_hook.h"

#include <cstring>

#include "support/pe_image.h"

namespace lumora::test {

HMODULE ThisModule() { return ::GetModuleHandleW(nullptr); }

namespace {

void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
  for (const LoadedImport& import : LoadedImports(module)) {
    if (_stricmp(import.dll.c_str(), dll) == 0 && import.name == function) return import.slot;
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

namespace hook_detail {

void** FindImportSlotOf(HMODULE module, const void* function, const void* trampoline) {
  for (const LoadedImport& import : LoadedImports(module)) {
    if (*import.slot == function || *import.slot == trampoline) return import.slot;
  }
  // An entry bound before another hook took it over, or through another DLL
  // that forwards to the same code, still names the function.
  for (const LoadedImport& import : LoadedImports(module)) {
    if (ExportOf(import.dll.c_str(), import.name.c_str()) == function) return import.slot;
  }
  return nullptr;
}

void WriteImportSlot(void** slot, void* value) { WriteSlot(slot, value); }

}  // namespace hook_detail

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
