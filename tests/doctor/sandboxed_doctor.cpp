// sandboxed_doctor.exe --sandbox KEY <doctor's switches>: lumorawer-doctor's
// whole run, with this process's HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// pointing at HKCU\KEY\HKLM and HKCU\KEY\HKCU (a RegistrySandbox's root)
// before anything reads them: the module it loads and the checks alike then
// see the test's settings as this machine's.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "doctor/doctor.h"

int main() {
  std::vector<std::wstring> words;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return 3;
  for (int i = 1; i < count; ++i) words.push_back(argv[i]);
  ::LocalFree(argv);

  lumora::ScopedRegKey machine;
  lumora::ScopedRegKey user;
  if (words.size() >= 2 && words[0] == L"--sandbox") {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, (words[1] + L"\\HKLM").c_str(), 0, KEY_READ, machine.put()) != 0 ||
        ::RegOpenKeyExW(HKEY_CURRENT_USER, (words[1] + L"\\HKCU").c_str(), 0, KEY_READ, user.put()) != 0 ||
        ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine.get()) != 0 ||
        ::RegOverridePredefKey(HKEY_CURRENT_USER, user.get()) != 0) {
      return 3;
    }
    words.erase(words.begin(), words.begin() + 2);
  }
  try {
    return lumora::doctor::RunDoctor(words);
  } catch (...) {
    return 1;
  }
}
