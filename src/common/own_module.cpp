#include <windows.h>

#include "common/own_module.h"

#include "common/text.h"

namespace lumora {

namespace {

// The file name of `module` (null: the program's), or empty. The function
// answers a path that does not fit with the buffer's full size (and, on
// older systems, no terminator), so a full buffer means a cut path.
std::wstring ModuleFileName(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return TextUpToNul(path, MAX_PATH);
}

}  // namespace

std::wstring GetOwnModuleFileName() {
  HMODULE module = nullptr;
  // The address of this very function names the module that holds it.
  // UNCHANGED_REFCOUNT: the handle is only looked at, so nothing has to be
  // released for it.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&GetOwnModuleFileName)), &module)) {
    return std::wstring();
  }
  return ModuleFileName(module);
}

std::wstring GetOwnModuleDirectory() {
  const std::wstring file = GetOwnModuleFileName();
  const PathParts parts = SplitAtLastBackslash(file);
  return parts.has_backslash ? parts.directory : file;
}

std::wstring GetRunningProgramPath() { return ModuleFileName(nullptr); }

}  // namespace lumora
