// sandboxed_doctor.exe --sandbox KEY <doctor's switches>: lumorawer-doctor's
// whole run, with this process's HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// pointing at HKCU\KEY\HKLM and HKCU\KEY\HKCU (a RegistrySandbox's root)
// before anything reads them: the module it loads and the checks alike then
// see the test's settings as this machine's. The doctor's fault sweep runs
// this program too.
//
// --admin-only, after those two words: every access list the doctor reads is
// one that only SYSTEM and Administrators may write by, as a folder under
// Program Files has. Under Wine a file's list is its Unix mode, which always
// lets the user who made the file write it, so no such folder can be made
// for real.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/proc_address.h"
#include "doctor/doctor.h"
#include "doctor/worker.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"
#include "host_play/registry_redirect.h"
#include "support/import_hook.h"

namespace {

using AdminOnlyHook = lumora::test::ScopedImportHook<&::GetNamedSecurityInfoW>;

std::unique_ptr<AdminOnlyHook> EveryListAdminOnly() {
  return std::make_unique<AdminOnlyHook>(
      lumora::test::ThisModule(),
      [](LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
         PSECURITY_DESCRIPTOR* descriptor) -> DWORD {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &made, nullptr))
          return ::GetLastError();
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        ::GetSecurityDescriptorDacl(made, &present, &list, &defaulted);
        if (owner != nullptr) ::GetSecurityDescriptorOwner(made, owner, &defaulted);
        if (group != nullptr) *group = nullptr;
        if (sacl != nullptr) *sacl = nullptr;
        if (dacl != nullptr) *dacl = present ? list : nullptr;
        *descriptor = made;
        return ERROR_SUCCESS;
      });
}

}  // namespace

int main() {
  std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  if (words.empty()) return 3;
  words.erase(words.begin());

  std::unique_ptr<lumora::host_play::RegistryRedirect> redirect;
  if (words.size() >= 2 && words[0] == L"--sandbox") {
    redirect = std::make_unique<lumora::host_play::RegistryRedirect>(
        words[1], lumora::host_play::RegistryRedirect::Open::kExistingReadOnly);
    if (!redirect->ok()) return 3;
    // Its worker sees the same settings.
    lumora::doctor::SetWorkerLauncherWords({words[0], words[1]});
    words.erase(words.begin(), words.begin() + 2);
  }
  std::unique_ptr<AdminOnlyHook> admin_only;
  if (!words.empty() && words[0] == L"--admin-only") {
    admin_only = EveryListAdminOnly();
    if (!admin_only->installed()) return 3;
    words.erase(words.begin());
  }
  // A fault sweep's interception (tests/dlls/doctor_faults.cpp), when one
  // was loaded into this process, counts and fails the doctor's calls from
  // here on: the sandbox above is the test's, not the doctor's.
  // The runtime sets up its exception handling at the first throw, once per
  // process, and keeps it: made here, so that every swept run has it.
  void (*arm)(int) = nullptr;
  if (const HMODULE faults = ::GetModuleHandleW(L"doctor_faults.dll")) {
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    arm = lumora::ProcAddress<void(int)>(faults, "ArmDoctorFaults");
  }
  if (arm != nullptr) arm(1);
  int code = 1;
  try {
    code = lumora::doctor::RunDoctor(words);
  } catch (...) {
    // As the shipped doctor's main() answers.
    lumora::host_play::WriteOutputLine(L"lumorawer-doctor: out of memory");
  }
  if (arm != nullptr) arm(0);
  return code;
}
