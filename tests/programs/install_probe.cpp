// Stands in for a suite executable in the installation search: tests copy it
// under the name they need (vezodarovu.exe, VezoDarovu.exe, tavi.exe, ...)
// into a folder laid out as they need, and read what it found. Its file
// version is 11.1.0.9999 (install_probe.rc).
//
//   install_probe.exe [--install-root=<path>]
//
//   --install-root=<path>   "InstallRoot" = <path> in the machine hive
//
// The registry it reads is its own: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE
// are throwaway keys, and RegOpenCurrentUser is intercepted to open the
// throwaway user key, so that the interactive user's real hive is never read.
//
// It prints what it found on standard output, one fact a line in the kit's
// probe shape (tests/support/probe_report.h):
//   result=<text>           FindInstallationDirectory(true)
//   directory=<text>        GetExecutableDirectory()
//   name=<text>             its own file name, as the system reports it
//   version=<text>          GetFileVersionString of its own path
//   registry_opens=<n>      RegOpenKeyExW calls made by the search
//   user_hive_opens=<n>     RegOpenCurrentUser calls made by the search
//
// Exit code 0 once the facts are printed; 2 for bad arguments or a rig
// failure.
#include <windows.h>

#include <string>
#include <vector>

#include "install/file_version.h"
#include "install/install_internal.h"
#include "install/installation_root.h"
#include "common/own_module.h"
#include "common/registry.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"
#include "support/import_hook.h"
#include "support/registry_sandbox.h"

namespace {

using lumora::test::ScopedImportHook;

std::wstring OwnPath() { return lumora::GetRunningProgramPath(); }

}  // namespace

int main() {
  const std::vector<std::wstring> arguments = lumora::host_play::ThisCommandLine();
  const std::wstring install_root_switch = L"--install-root=";

  lumora::test::RegistrySandbox sandbox;
  if (!sandbox.ok()) return 2;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].rfind(install_root_switch, 0) != 0) return 2;
    const std::wstring root = arguments[i].substr(install_root_switch.size());
    if (lumora::test::SetString(sandbox.machine(), lumora::kSuiteKey, L"InstallRoot", root) != ERROR_SUCCESS) {
      return 2;
    }
  }
  int registry_opens = 0;
  int user_hive_opens = 0;
  std::wstring result;
  {
    const HMODULE self = lumora::test::ThisModule();
    ScopedImportHook<&::RegOpenKeyExW> open_key(
        self, [&](HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY key) {
          ++registry_opens;
          return open_key.original()(root, sub_key, options, access, key);
        });
    // The interactive user's hive is the sandbox's user key.
    ScopedImportHook<&::RegOpenCurrentUser> current_user(self, [&](REGSAM access, PHKEY key) {
      ++user_hive_opens;
      return open_key.original()(sandbox.user(), nullptr, 0, access, key);
    });
    if (!open_key.installed() || !current_user.installed()) return 2;
    result = lumora::FindInstallationDirectory(true);
  }

  using lumora::host_play::WriteOutputLine;
  WriteOutputLine(L"result=" + result);
  WriteOutputLine(L"directory=" + lumora::GetExecutableDirectory());
  const std::wstring own_path = OwnPath();
  WriteOutputLine(L"name=" + own_path.substr(own_path.rfind(L'\\') + 1));
  WriteOutputLine(L"version=" + lumora::GetFileVersionString(own_path));
  WriteOutputLine(L"registry_opens=" + std::to_wstring(registry_opens));
  WriteOutputLine(L"user_hive_opens=" + std::to_wstring(user_hive_opens));
  return 0;
}
