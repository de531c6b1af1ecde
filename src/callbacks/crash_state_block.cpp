#include <windows.h>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_state_block.h"

#include <cstring>
#include <cwchar>

#include "callbacks/crash_ownership.h"
#include "common/process_snapshot.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "lumora/wer_suite.h"

namespace lumora {

namespace {

// 42 characters of prefix and at most 11 of a signed 32-bit number.
constexpr size_t kBlockNameCapacity = 64;
static_assert(sizeof(suite::kCrashStateBlockPrefix) / sizeof(wchar_t) - 1 + 11 < kBlockNameCapacity,
              "the longest block name fits");

// The host's parent and up to four of its ancestors.
constexpr int kWalkLimit = 5;

// The suite formats the id as a signed 32-bit number, so an id above
// 0x7FFFFFFF comes out negative; matching that is what finds its block.
// "%ls" names a wide string whatever printf dialect the runtime follows.
// False, with the name empty, when it could not be formatted: a partial
// name must not open some other object.
bool FormatBlockName(DWORD process_id, wchar_t (&name)[kBlockNameCapacity]) noexcept {
  std::memset(name, 0, sizeof(name));
  if (std::swprintf(name, kBlockNameCapacity - 1, L"%ls%d", suite::kCrashStateBlockPrefix,
                    static_cast<int>(process_id)) > 0) {
    return true;
  }
  std::memset(name, 0, sizeof(name));
  return false;
}

// Byte 0 of a view the suite process made, read so that it cannot fault in
// this host: a block created with SEC_RESERVE and nothing committed, or one
// backed by a file on a share that went away, maps fine and faults on the
// first read, and that fault is no C++ exception that anything here would
// catch. The page must be committed and readable; the read itself goes
// through ReadProcessMemory, which turns an in-page error into a failed
// call. Anything unreadable is false: nothing asked this module to stand
// aside that it could see.
bool ReadFlag(const void* view) noexcept {
  MEMORY_BASIC_INFORMATION region = {};
  if (::VirtualQuery(view, &region, sizeof(region)) != sizeof(region)) return false;
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (region.State != MEM_COMMIT || (region.Protect & kReadable) == 0 || (region.Protect & PAGE_GUARD) != 0)
    return false;
  BYTE flag = 0;
  SIZE_T read = 0;
  // The owner may flip the flag at any moment; take the byte as it is now.
  if (!::ReadProcessMemory(::GetCurrentProcess(), view, &flag, 1, &read) || read != 1) return false;
  return flag != 0;
}

}  // namespace

std::wstring CrashStateBlockName(DWORD process_id) {
  wchar_t name[kBlockNameCapacity];
  if (!FormatBlockName(process_id, name)) return std::wstring();
  return TextUpToNul(name, kBlockNameCapacity);
}

DWORD GetParentProcessId(DWORD process_id) {
  PROCESSENTRY32W entry;
  if (!FindProcessEntry(process_id, entry)) return 0;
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
      return ReadFlag(view.get());
    }
    candidate = GetParentProcessId(candidate);
  }
  return false;
}

}  // namespace lumora
