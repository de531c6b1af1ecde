#include <windows.h>

#include "callbacks/callbacks_internal.h"
#include "callbacks/crash_ownership.h"

#include "common/process_snapshot.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "lumora/wer_suite.h"

namespace lumora {

const wchar_t* const SuiteImageNames[7] = {
    L"tavi.exe", L"drell.exe", L"gelm.exe", L"redorad.exe", L"dezeravezozi.exe", L"rodezodu.exe", L"dodaredad+.exe",
};

bool InstallerCrashFlag = false;

bool IsSuiteImageName(const std::wstring& image_name) {
  for (const wchar_t* row : SuiteImageNames) {
    if (EqualsIgnoringAsciiCase(image_name, row)) return true;
  }
  return false;
}

namespace {

// Only a name that does not exist proves that no installer runs under this
// id. A mutex we may not open (another user's installer, a stricter
// security descriptor) still tells that one does.
bool IsInstallerRunning(DWORD process_id) {
  const std::wstring name = InstallerMutexName(process_id);
  ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  if (mutex) return true;
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::wstring InstallerMutexName(DWORD process_id) { return UnsignedDecimal(process_id) + suite::kInstallerMutexSuffix; }

BOOL IsSuiteCrash(DWORD process_id) {
  std::wstring image_name;
  // A process that has already left the list is nobody's: no name to compare
  // and no id worth asking the installer's mutex about.
  if (!GetProcessImageName(process_id, image_name)) return FALSE;
  if (IsSuiteImageName(image_name)) return TRUE;
  if (!IsInstallerRunning(process_id)) return FALSE;
  InstallerCrashFlag = true;
  return TRUE;
}

}  // namespace lumora
