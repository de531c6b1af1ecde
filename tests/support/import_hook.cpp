#include "support/import_hook.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/loaded_image.h"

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

// A function the SDK declares without dllimport (tool help, in MinGW's
// headers) has as its address a stub in this program that jumps through
// this program's own import entry, whose target is the function; an
// incremental link (MSVC) puts one relative jump in front as well. The
// declared address and every jump target after it, since a real function
// may begin with a jump of its own.
std::vector<const void*> AddressesOf(const void* declared) {
  std::vector<const void*> addresses = {declared};
  const void* at = declared;
  for (int hops = 0; hops < 3 && at != nullptr; ++hops) {
    const auto* code = static_cast<const unsigned char*>(at);
    std::int32_t displacement = 0;
    if (code[0] == 0xE9) {
      std::memcpy(&displacement, code + 1, sizeof(displacement));
      at = code + 5 + displacement;
    } else if (code[0] == 0xFF && code[1] == 0x25) {
      std::memcpy(&displacement, code + 2, sizeof(displacement));
#if defined(_M_IX86) || defined(__i386__)
      // jmp [absolute address of the entry]
      at = *reinterpret_cast<const void* const*>(static_cast<std::intptr_t>(displacement));
#else
      // jmp [rip + displacement]
      at = *reinterpret_cast<const void* const*>(code + 6 + displacement);
#endif
    } else {
      break;
    }
    addresses.push_back(at);
  }
  return addresses;
}

}  // namespace

namespace hook_detail {

void** FindImportSlotOf(HMODULE module, const void* declared, const void* trampoline) {
  const std::vector<const void*> addresses = AddressesOf(declared);
  auto is_function = [&](const void* address) {
    return address != nullptr && std::find(addresses.begin(), addresses.end(), address) != addresses.end();
  };
  const std::vector<LoadedImport> imports = LoadedImports(module);
  for (const LoadedImport& import : imports) {
    if (*import.slot == trampoline || is_function(*import.slot)) return import.slot;
  }
  // An entry that an ImportEntryPatch took over, or one bound through
  // another DLL that forwards to the same code, still names the function.
  for (const LoadedImport& import : imports) {
    if (is_function(ExportOf(import.dll.c_str(), import.name.c_str()))) return import.slot;
  }
  return nullptr;
}

void WriteImportSlot(void** slot, void* value) { WriteSlot(slot, value); }

}  // namespace hook_detail

ImportEntryPatch::ImportEntryPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
  if (module == nullptr) return;
  slot_ = FindImportSlot(module, dll, function);
  if (slot_ == nullptr) return;
  original_ = *slot_;
  WriteSlot(slot_, replacement);
}

ImportEntryPatch::~ImportEntryPatch() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

void* ExportOf(const char* dll, const char* function) {
  HMODULE module = ::GetModuleHandleA(dll);
  return module ? reinterpret_cast<void*>(::GetProcAddress(module, function)) : nullptr;
}

}  // namespace lumora::test
