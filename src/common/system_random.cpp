#include <windows.h>

#include "common/system_random.h"

#include <bcrypt.h>

#include "common/proc_address.h"
#include "common/system_library.h"

namespace lumora {

bool FillWithSystemRandom(UCHAR* buffer, ULONG size) {
  // bcrypt.dll is no KnownDLL: imported, it would be looked for beside the
  // host's program first, where anyone who can write that folder puts one.
  const SharedModuleHandle bcrypt = LoadLibraryFromDirectory(QuerySystemLibraryDirectory(), L"bcrypt.dll");
  if (!bcrypt) return false;
  auto* generate = LUMORA_PROC(bcrypt.get(), ::BCryptGenRandom);
  if (generate == nullptr) return false;
  // The system's preferred generator: no algorithm handle to open or close.
  return BCRYPT_SUCCESS(generate(nullptr, buffer, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace lumora
