#include <windows.h>

#include "common/registry.h"

namespace lumora {

ScopedRegKey OpenKeyInEitherView(HKEY root, const wchar_t* sub_key, REGSAM first_access, REGSAM second_access) {
  ScopedRegKey key;
  if (::RegOpenKeyExW(root, sub_key, 0, first_access, key.put()) == ERROR_SUCCESS) return key;
  if (::RegOpenKeyExW(root, sub_key, 0, second_access, key.put()) == ERROR_SUCCESS) return key;
  return ScopedRegKey();
}

}  // namespace lumora
