#include <windows.h>

#include "callbacks/crash_state_block.h"

#include <cstring>
#include <cwchar>

#include "callbacks/crash_ownership.h"
#include "common/process_snapshot.h"
#include "common/scoped_resource.h"
#include "common/text.h"

namespace lumora {

namespace {

constexpr wchar_t kBlockNamePrefix[] = L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}";

// 42 characters of prefix and at most 11 of a signed 32-bit number.
constexpr size_t kBlockNameCapacity = 64;

// The host's parent and up to four of its ancestors.
constexpr int kWalkLimit = 5;

// The suite formats the id as a signed 32-bit number, so an id above
// 0x7FFFFFFF comes out negative; matching that is what finds its block.
// "%ls" names a wide string whatever printf dialect the runtime follows.
// False, with the name empty, when it could not be formatted: a partial
// name must not open some other object.
bool FormatBlockName(DWORD processId, wchar_t (&name)[kBlockNameCapacity]) noexcept {
  std::memset(name, 0, sizeof(name));
  if (std::swprintf(name, kBlockNameCapacity - 1, L"%ls%d", kBlockNamePrefix, static_cast<int>(processId)) > 0) {
    return true;
  }
  std::memset(name, 0, sizeof(name));
  return false;
}

}  // namespace

std::wstring CrashStateBlockName(DWORD processId) {
  wchar_t name[kBlockNameCapacity];
  if (!FormatBlockName(processId, name)) return std::wstring();
  return TextUpToNul(name, kBlockNameCapacity);
}

DWORD GetParentProcessId(DWORD processId) {
  PROCESSENTRY32W entry;
  if (!FindProcessEntry(processId, entry)) return 0;
  return entry.th32ParentProcessID;
}

bool IsCrashHandledInProcess() {
  // WER starts its host as a child of the crashed process, so the walk
  // normally begins at the crashed process itself.
  DWORD candidate = GetParentProcessId(::GetCurrentProcessId());
  for (int examined = 0; examined < kWalkLimit; ++examined) {
    if (candidate == 0) return false;
    // Only suite processes are trusted to speak for a crash; the first one
    // that is not ends the walk.
    if (!IsSuiteCrash(candidate)) return false;

    wchar_t name[kBlockNameCapacity];
    if (!FormatBlockName(candidate, name)) return false;
    ScopedHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name));
    if (mapping) {
      ScopedMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
      if (!view) return false;
      // The owner may flip the flag at any moment; take the byte as it is now.
      return *static_cast<const volatile BYTE*>(view.get()) != 0;
    }
    candidate = GetParentProcessId(candidate);
  }
  return false;
}

}  // namespace lumora
