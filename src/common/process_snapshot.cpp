#include <windows.h>

#include "common/process_snapshot.h"

#include "common/scoped_resource.h"

namespace lumora {

bool FindProcessEntry(DWORD processId, PROCESSENTRY32W& entry) noexcept {
  ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;

  PROCESSENTRY32W current = {};
  current.dwSize = sizeof(current);
  if (!::Process32FirstW(snapshot.get(), &current)) return false;
  while (current.th32ProcessID != processId) {
    // Running off the end of the list is the usual way to learn that the
    // process has already gone.
    if (!::Process32NextW(snapshot.get(), &current)) return false;
  }
  entry = current;
  return true;
}

}  // namespace lumora
