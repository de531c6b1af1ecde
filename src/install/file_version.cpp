#include <windows.h>

#include "install/file_version.h"

#include <cstddef>
#include <cwchar>

#include "common/proc_address.h"
#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/text.h"
#include "install/install_internal.h"

namespace lumora {

VersionLibrary& GetVersionLibrary() {
  // A function-local static: its first construction is serialised by the
  // language, and it goes away with this module's other exit-time clean-ups.
  static VersionLibrary library;
  return library;
}

HMODULE LoadVersionModule(VersionLibrary& library) {
  if (library.module) return library.module.get();
  // Never a bare name (an empty directory loads nothing): the library search
  // order would then decide which version.dll this process runs.
  library.module = LoadLibraryFromDirectory(QuerySystemLibraryDirectory(), L"version.dll");
  return library.module.get();
}

namespace {

// Fills a still-empty slot; a failed load or a missing export leaves it empty,
// so the next use tries again. `look_up` names the function once, type and
// export together.
template <typename Function, typename LookUp>
Function Resolve(VersionLibrary& library, Function& slot, LookUp look_up) {
  if (slot == nullptr) {
    HMODULE module = LoadVersionModule(library);
    if (module != nullptr) slot = look_up(module);
  }
  return slot;
}

constexpr size_t kVersionTextCapacity = MAX_PATH;

}  // namespace

std::wstring GetFileVersionString(const std::wstring& path) {
  VersionLibrary& library = GetVersionLibrary();

  DWORD handle = 0;
  DWORD size = 0;
  if (auto get_size = Resolve(library, library.get_file_version_info_size,
                              [](HMODULE module) { return LUMORA_PROC(module, ::GetFileVersionInfoSizeW); })) {
    size = get_size(path.c_str(), &handle);
  }

  ScopedHeapMemory block(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (!block) return std::wstring();

  auto get_info = Resolve(library, library.get_file_version_info,
                          [](HMODULE module) { return LUMORA_PROC(module, ::GetFileVersionInfoW); });
  if (get_info == nullptr || !get_info(path.c_str(), handle, size, block.get())) return std::wstring();
  // GetFileVersionInfoW truncates to the size it is given and still answers
  // TRUE; with no size there is nothing in the block to parse.
  if (size == 0) return std::wstring();

  auto query =
      Resolve(library, library.ver_query_value, [](HMODULE module) { return LUMORA_PROC(module, ::VerQueryValueW); });
  if (query == nullptr) return std::wstring();
  void* value = nullptr;
  UINT length = 0;
  if (!query(block.get(), L"\\", &value, &length) || value == nullptr) return std::wstring();
  // A malformed resource may end before the record does.
  if (length < sizeof(VS_FIXEDFILEINFO)) return std::wstring();

  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  const unsigned parts[4] = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                             HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  block.reset();

  wchar_t text[kVersionTextCapacity] = {};
  if (std::swprintf(text, kVersionTextCapacity, L"%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]) <= 0) {
    return std::wstring();
  }
  return TextUpToNul(text, kVersionTextCapacity);
}

}  // namespace lumora
