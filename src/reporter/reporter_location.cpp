#include <windows.h>

#include "reporter/reporter_location.h"

#include <shlwapi.h>

#include <cwchar>

#include "common/own_module.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "install/per_user_trust.h"
#include "reporter/reporter_internal.h"

namespace lumora {

namespace {

constexpr wchar_t kReporterFileName[] = L"dorederevoziva.exe";
constexpr wchar_t kInstallSubfolder[] = L"lumora6";

// Characters of the install-root buffer; a value must leave at least its
// last character zero, so the buffer always holds a terminated text.
constexpr DWORD kInstallRootCapacity = 1024;

// The hive's "InstallRoot" when it is a string value that fits in the
// buffer and holds no quote.
InstallRootFinding ReadInstallRoot(HKEY hive) {
  InstallRootFinding found;
  HKEY opened = nullptr;
  // No view flag: the process's own default view is the one the suite's
  // installer wrote for this library's bitness.
  if (::RegOpenKeyExW(hive, kSuiteKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    found.reading = InstallRootReading::kNoKey;
    return found;
  }
  ScopedRegKey key(opened);

  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key.get(), kInstallRootValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    found.reading = InstallRootReading::kMissing;
    return found;
  }
  found.type = type;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    found.reading = InstallRootReading::kNotAString;
    return found;
  }

  const DWORD characters = size / sizeof(wchar_t);
  if (characters >= kInstallRootCapacity) {
    found.reading = InstallRootReading::kTooLong;
    return found;
  }

  // Zeroed, and a value must leave at least its last character zero, so the
  // buffer always holds a terminated text. The status is not needed: a read
  // that wrote nothing leaves an empty text.
  wchar_t buffer[kInstallRootCapacity] = {};
  DWORD offered = characters * sizeof(wchar_t);
  ::RegQueryValueExW(key.get(), kInstallRootValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &offered);

  // No file name holds a quote, and the path is put in quotes on WER's
  // command line: a quote could only end them early and add switches.
  const DWORD read = static_cast<DWORD>(::wcsnlen(buffer, kInstallRootCapacity));
  if (::wmemchr(buffer, L'"', read) != nullptr) {
    found.reading = InstallRootReading::kHoldsAQuote;
    return found;
  }
  found.text = TextUpToNul(buffer, kInstallRootCapacity);
  found.reading = found.text.empty() ? InstallRootReading::kEmpty : InstallRootReading::kRead;
  return found;
}

}  // namespace

ReporterLocation FindCrashReporterFor(const std::wstring& module_directory) {
  ReporterLocation found;
  if (!module_directory.empty()) {
    found.beside = module_directory + L"\\" + kReporterFileName;
    if (::PathFileExistsW(found.beside.c_str())) {
      found.path = found.beside;
      found.source = ReporterSource::kBesideModule;
      return found;
    }
  }

  // This path is started by WER with the host's rights: a per-user value may
  // only choose it where such values may choose code at all.
  found.per_user_counts = MayPerUserSettingsChooseCode();
  const InstallRootFinding* root = nullptr;
  if (found.per_user_counts) {
    found.user_root = ReadInstallRoot(HKEY_CURRENT_USER);
    if (found.user_root.reading == InstallRootReading::kRead) {
      root = &found.user_root;
      found.source = ReporterSource::kInstallRootUser;
    }
  }
  if (root == nullptr) {
    found.machine_root = ReadInstallRoot(HKEY_LOCAL_MACHINE);
    if (found.machine_root.reading != InstallRootReading::kRead) return found;
    root = &found.machine_root;
    found.source = ReporterSource::kInstallRootMachine;
  }

  // The file is not looked for here: a missing reporter makes the start fail
  // in WER, which is as far as this library can follow it anyway.
  found.path = root->text + L"\\" + kInstallSubfolder + L"\\" + kReporterFileName;
  return found;
}

std::wstring FindCrashReporterPath() { return FindCrashReporterFor(GetOwnModuleDirectory()).path; }

const wchar_t* ReporterSourceName(ReporterSource source) {
  switch (source) {
    case ReporterSource::kBesideModule:
      return L"dorederevoziva.exe beside the module";
    case ReporterSource::kInstallRootUser:
      return L"InstallRoot in HKEY_CURRENT_USER";
    case ReporterSource::kInstallRootMachine:
      return L"InstallRoot in HKLM";
    case ReporterSource::kNone:
      return L"no source";
    default:
      return L"unknown";
  }
}

const wchar_t* InstallRootReadingText(InstallRootReading reading) {
  switch (reading) {
    case InstallRootReading::kNotRead:
      return L"not read";
    case InstallRootReading::kNoKey:
      return L"the suite's key does not exist";
    case InstallRootReading::kMissing:
      return L"the value does not exist";
    case InstallRootReading::kNotAString:
      return L"the value is not REG_SZ or REG_EXPAND_SZ";
    case InstallRootReading::kTooLong:
      return L"the value is 1024 characters or longer";
    case InstallRootReading::kHoldsAQuote:
      return L"the value holds a quote";
    case InstallRootReading::kEmpty:
      return L"the value is empty";
    case InstallRootReading::kRead:
      return L"read";
    default:
      return L"unknown";
  }
}

}  // namespace lumora
