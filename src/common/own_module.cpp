#include <windows.h>

#include "common/own_module.h"

#include "common/text.h"

namespace lumora {

std::wstring GetOwnModuleFileName() {
  HMODULE module = nullptr;
  // The address of this very function names the module that holds it.
  // UNCHANGED_REFCOUNT: the handle is only looked at, so nothing has to be
  // released for it.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&GetOwnModuleFileName)), &module)) {
    return std::wstring();
  }

  wchar_t path[MAX_PATH] = {};
  // A failure leaves the buffer empty and a longer path arrives cut; either
  // way the buffer is read no further than its size.
  ::GetModuleFileNameW(module, path, MAX_PATH);
  return TextUpToNul(path, MAX_PATH);
}

}  // namespace lumora
