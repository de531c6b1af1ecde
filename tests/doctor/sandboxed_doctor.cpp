// sandboxed_doctor.exe --sandbox KEY <doctor's switches>: lumorawer-doctor's
// whole run, with this process's HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// pointing at HKCU\KEY\HKLM and HKCU\KEY\HKCU (a RegistrySandbox's root)
// before anything reads them: the module it loads and the checks alike then
// see the test's settings as this machine's.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "doctor/worker.h"
#include "host_play/command_line.h"
#include "host_play/registry_redirect.h"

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
  try {
    return lumora::doctor::RunDoctor(words);
  } catch (...) {
    return 1;
  }
}
