#include <windows.h>

#include "reporter/reporter_location.h"

#include <shlwapi.h>

#include <cwchar>

#include "common/own_module.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "install/per_user_trust.h"

namespace lumora {

namespace {

constexpr wchar_t kReporterFileName[] = L"dorederevoziva.exe";
constexpr wchar_t kInstallSubfolder[] = L"lumora6";
constexpr wchar_t kInstallRootValue[] = L"InstallRoot";

// Characters of the install-root buffer; a value must leave at least its
// last character zero, so the buffer always holds a terminated text.
constexpr DWORD kInstallRootCapacity = 1024;

// Fills `buffer` with the hive's "InstallRoot" when it is a string value
// that fits. Nothing is written otherwise, so whatever the buffer held
// (zeros, on the first hive) stays.
void ReadInstallRoot(HKEY hive, wchar_t (&buffer)[kInstallRootCapacity]) {
  HKEY opened = nullptr;
  // No view flag: the process's own default view is the one the suite's
  // installer wrote for this library's bitness.
  if (::RegOpenKeyExW(hive, kSuiteKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  ScopedRegKey key(opened);

  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key.get(), kInstallRootValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return;

  const DWORD characters = size / sizeof(wchar_t);
  if (characters >= kInstallRootCapacity) return;

  // The status is not needed: a read that wrote nothing leaves an empty text.
  DWORD offered = characters * sizeof(wchar_t);
  ::RegQueryValueExW(key.get(), kInstallRootValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &offered);

  // No file name holds a quote, and the path is put in quotes on WER's
  // command line: a quote could only end them early and add switches.
  const DWORD read = static_cast<DWORD>(::wcsnlen(buffer, kInstallRootCapacity));
  if (::wmemchr(buffer, L'"', read) != nullptr) ZeroMemory(buffer, sizeof(buffer));
}

}  // namespace

std::wstring FindCrashReporterPath() {
  const std::wstring own_directory = GetOwnModuleDirectory();
  if (!own_directory.empty()) {
    std::wstring beside = own_directory + L"\\" + kReporterFileName;
    if (::PathFileExistsW(beside.c_str())) return beside;
  }

  wchar_t install_root[kInstallRootCapacity] = {};
  // This path is started by WER with the host's rights: a per-user value may
  // only choose it where such values may choose code at all.
  if (MayPerUserSettingsChooseCode()) ReadInstallRoot(HKEY_CURRENT_USER, install_root);
  if (install_root[0] == L'\0') ReadInstallRoot(HKEY_LOCAL_MACHINE, install_root);
  if (install_root[0] == L'\0') return std::wstring();

  // The file is not looked for here: a missing reporter makes the start fail
  // in WER, which is as far as this library can follow it anyway.
  return TextUpToNul(install_root, kInstallRootCapacity) + L"\\" + kInstallSubfolder + L"\\" + kReporterFileName;
}

}  // namespace lumora
