#include <windows.h>

#include "common/process_snapshot.h"

#include "common/scoped_resource.h"
#include "common/text.h"

namespace lumora {

bool FindProcessEntry(DWORD process_id, PROCESSENTRY32W& entry) noexcept {
  ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;

  PROCESSENTRY32W current = {};
  current.dwSize = sizeof(current);
  if (!::Process32FirstW(snapshot.get(), &current)) return false;
  while (current.th32ProcessID != process_id) {
    // Running off the end of the list is the usual way to learn that the
    // process has already gone.
    if (!::Process32NextW(snapshot.get(), &current)) return false;
  }
  entry = current;
  return true;
}

bool GetProcessImageName(DWORD process_id, std::wstring& name) {
  PROCESSENTRY32W entry;
  if (!FindProcessEntry(process_id, entry)) return false;
  name = TextUpToNul(entry.szExeFile, sizeof(entry.szExeFile) / sizeof(entry.szExeFile[0]));
  return true;
}

}  // namespace lumora
