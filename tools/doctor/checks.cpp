#include <windows.h>

#include "doctor/checks.h"

#include <shlwapi.h>
#include <winsvc.h>

#include <cwchar>
#include <set>

#include "callbacks/crash_ownership.h"
#include "common/own_module.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/text.h"
#include "doctor/pe_file.h"
#include "dump/dump_internal.h"
#include "dump/dump_policy.h"
#include "host_play/output_line.h"
#include "host_play/wer_host_play.h"
#include "install/file_version.h"
#include "install/install_internal.h"
#include "install/installation_root.h"
#include "install/per_user_trust.h"
#include "lumora/wer_suite.h"
#include "reporter/reporter_location.h"

extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW information);

namespace lumora::doctor {

namespace {

constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr wchar_t kWerPolicyKey[] = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";

Finding Line(const wchar_t* check, Status status, const std::wstring& finding, const std::wstring& advice = {}) {
  return Finding{check, status, finding, status == Status::kOk ? std::wstring() : advice};
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring DirectoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool Exists(const std::wstring& path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

std::wstring TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return L"REG_SZ";
    case REG_EXPAND_SZ:
      return L"REG_EXPAND_SZ";
    case REG_BINARY:
      return L"REG_BINARY";
    case REG_DWORD:
      return L"REG_DWORD";
    case REG_MULTI_SZ:
      return L"REG_MULTI_SZ";
    case REG_QWORD:
      return L"REG_QWORD";
    default:
      return L"type " + std::to_wstring(type);
  }
}

// One place where the module list is read: a hive and a registry view.
struct ListPlace {
  HKEY root;
  REGSAM view;
  // Read through the pointer the loop over the places holds, which cppcheck
  // does not follow.
  // cppcheck-suppress unusedStructMember
  const wchar_t* name;
};

const ListPlace kMachine32 = {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"HKLM (32-bit view)"};
const ListPlace kMachine64 = {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"HKLM (64-bit view)"};
const ListPlace kUser = {HKEY_CURRENT_USER, 0, L"HKCU"};

// Every value of the list in one place: name -> type.
std::vector<std::pair<std::wstring, DWORD>> ListValues(const ListPlace& place) {
  std::vector<std::pair<std::wstring, DWORD>> values;
  ScopedRegKey key;
  if (::RegOpenKeyExW(place.root, suite::kWerModulesKey, 0, KEY_READ | place.view, key.put()) != ERROR_SUCCESS)
    return values;
  for (DWORD index = 0;; ++index) {
    wchar_t name[1024] = {};
    DWORD name_size = 1024;
    DWORD type = 0;
    const LONG status = ::RegEnumValueW(key.get(), index, name, &name_size, nullptr, &type, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    values.emplace_back(std::wstring(name, name_size), type);
  }
  return values;
}

// What one place says about `dll`: not there, REG_DWORD, or another type.
struct Listing {
  bool present = false;
  DWORD type = 0;
};

Listing FindIn(const std::vector<std::pair<std::wstring, DWORD>>& values, const std::wstring& dll) {
  for (const auto& [name, type] : values) {
    if (EqualsIgnoringAsciiCase(name, dll)) return Listing{true, type};
  }
  return {};
}

bool ReadDword(HKEY root, const std::wstring& sub_key, const wchar_t* value, REGSAM view, DWORD& out) {
  ScopedRegKey key;
  if (::RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = sizeof(out);
  return ::RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

using ScopedServiceHandle = ScopedResource<NullIsInvalid<SC_HANDLE, ::CloseServiceHandle>>;

std::wstring Megabytes(ULONGLONG bytes) { return std::to_wstring(bytes / (1024 * 1024)) + L" MB"; }

}  // namespace

const wchar_t* StatusText(Status status) {
  switch (status) {
    case Status::kOk:
      return L"ok";
    case Status::kWarn:
      return L"warn";
    default:
      return L"FAIL";
  }
}

DWORD WindowsBuildNumber() {
  RTL_OSVERSIONINFOW information = {};
  information.dwOSVersionInfoSize = sizeof(information);
  return RtlGetVersion(&information) == 0 ? information.dwBuildNumber : 0;
}

Findings CheckModuleFile(const std::wstring& dll_path) {
  const PeFacts facts = ReadPeFacts(dll_path);
  if (!facts.opened) {
    return {Line(L"module", Status::kFail, dll_path + L" " + facts.problem,
                 L"install lumorawer.dll beside this program, or name it with --dll")};
  }
  if (!facts.is_image || !facts.is_dll) {
    return {Line(L"module", Status::kFail,
                 dll_path + L" " + (facts.is_image ? L"is a program, not a DLL" : facts.problem),
                 L"reinstall lumorawer.dll from the suite's setup")};
  }
  if (facts.machine != IMAGE_FILE_MACHINE_I386 || facts.magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return {Line(L"module", Status::kFail,
                 dll_path + L" is not a 32-bit (PE32, i386) DLL: machine " + host_play::HexDword(facts.machine),
                 L"install the suite's 32-bit lumorawer.dll: WER loads the module into a host of the crashed "
                 L"process's bitness")};
  }
  std::wstring missing;
  for (const char* name : host_play::kWerExports) {
    bool found = false;
    for (const std::string& exported : facts.exports) found = found || exported == name;
    if (!found) missing += (missing.empty() ? L"" : L", ") + host_play::Widen(name);
  }
  if (!missing.empty() || facts.exports.size() != 3) {
    std::wstring what = dll_path + L" exports " + std::to_wstring(facts.exports.size()) + L" names";
    if (!missing.empty()) what += L"; missing: " + missing;
    return {Line(L"module", Status::kFail, what,
                 L"this is not the suite's lumorawer.dll: WER resolves the three callbacks by name")};
  }
  const std::wstring version = GetFileVersionString(dll_path);
  if (version.empty()) {
    return {Line(L"module", Status::kWarn,
                 dll_path + L": PE32 (i386) DLL with the three callbacks, but no version resource",
                 L"install a released build; support needs its version")};
  }
  return {
      Line(L"module", Status::kOk, dll_path + L": PE32 (i386) DLL, exports the three callbacks, version " + version)};
}

Findings CheckRegistration(const std::wstring& dll_path) {
  const auto machine32 = ListValues(kMachine32);
  const auto machine64 = ListValues(kMachine64);
  const auto user = ListValues(kUser);
  const Listing in32 = FindIn(machine32, dll_path);
  const Listing in64 = FindIn(machine64, dll_path);
  const Listing in_user = FindIn(user, dll_path);
  const DWORD build = WindowsBuildNumber();
  const bool user_honoured = build >= kFirstBuildWithPerUserModules;

  const bool machine_good = (in32.present || in64.present) && (!in32.present || in32.type == REG_DWORD) &&
                            (!in64.present || in64.type == REG_DWORD);
  const bool user_good = in_user.present && in_user.type == REG_DWORD && user_honoured;
  const std::wstring key = std::wstring(L"\\") + suite::kWerModulesKey;
  const std::wstring advice_register =
      L"register it: RegisterWerModule(path, WerScope::kPerMachine) from the elevated installer, or a REG_DWORD 0 "
      L"named by the DLL's full path under HKLM" +
      key;
  Findings findings;

  // Per machine.
  std::wstring views;
  if (in32.present) views = L"32-bit view";
  if (in64.present) views += (views.empty() ? L"" : L" and ") + std::wstring(L"64-bit view");
  if (in32.present && in32.type != REG_DWORD) {
    findings.push_back(
        Line(L"registration.machine", Status::kFail,
             L"listed under HKLM" + key + L" (32-bit view) as " + TypeName(in32.type) + L": WER needs REG_DWORD",
             L"rewrite the value as REG_DWORD 0 (RegisterWerModule does)"));
  } else if (in64.present && in64.type != REG_DWORD) {
    findings.push_back(
        Line(L"registration.machine", Status::kFail,
             L"listed under HKLM" + key + L" (64-bit view) as " + TypeName(in64.type) + L": WER needs REG_DWORD",
             L"rewrite the value as REG_DWORD 0 (RegisterWerModule does)"));
  } else if (machine_good) {
    findings.push_back(Line(L"registration.machine", Status::kOk, L"listed under HKLM (" + views + L") as REG_DWORD"));
  } else {
    findings.push_back(
        // Absent here is a fault of its own only when nothing is listed per
        // user either; a per-user entry that does not count says so below.
        Line(L"registration.machine", in_user.present ? Status::kOk : Status::kFail,
             user_good ? L"not listed under HKLM; the per-user entry serves" : L"not listed under HKLM" + key,
             advice_register));
  }

  // Per user.
  const std::wstring build_text = build == 0 ? L"an unknown build" : L"build " + std::to_wstring(build);
  if (in_user.present && in_user.type != REG_DWORD) {
    findings.push_back(Line(L"registration.user", Status::kFail,
                            L"listed under HKCU" + key + L" as " + TypeName(in_user.type) + L": WER needs REG_DWORD",
                            L"rewrite the value as REG_DWORD 0 (RegisterWerModule does)"));
  } else if (in_user.present && !user_honoured) {
    findings.push_back(Line(L"registration.user", Status::kFail,
                            L"listed under HKCU only counts from Windows 10 build 19041 (version 2004) on; this is " +
                                build_text + L": WER does not read the per-user list here",
                            L"register per machine (HKLM) on this Windows"));
  } else if (in_user.present) {
    findings.push_back(
        Line(L"registration.user", Status::kOk, L"listed under HKCU as REG_DWORD; " + build_text + L" reads it"));
  } else {
    const bool machine_present = in32.present || in64.present;
    findings.push_back(Line(L"registration.user", machine_present ? Status::kOk : Status::kFail,
                            machine_good      ? L"not listed under HKCU; the per-machine entry serves"
                            : machine_present ? L"not listed under HKCU"
                                              : L"not listed under HKCU" + key + L" either: WER never calls the module",
                            advice_register));
  }

  // Other entries: an older installation, or a copy elsewhere.
  std::wstring stale;
  std::set<std::wstring> seen;
  for (const auto* place : {&kMachine32, &kMachine64, &kUser}) {
    const auto& values = place == &kMachine32 ? machine32 : place == &kMachine64 ? machine64 : user;
    for (const auto& [name, type] : values) {
      (void)type;
      if (EqualsIgnoringAsciiCase(name, dll_path) || !seen.insert(Lower(name) + place->name).second) continue;
      std::wstring why;
      if (!Exists(name))
        why = L"missing file";
      else if (EqualsIgnoringAsciiCase(FileNameOf(name), L"lumorawer.dll"))
        why = L"another copy of lumorawer.dll";
      else
        continue;
      if (!stale.empty()) stale += L"; ";
      stale += name + L" under " + place->name + L" (" + why + L")";
    }
  }
  if (stale.empty()) {
    findings.push_back(Line(L"registration.stale", Status::kOk, L"no entry names a missing file or another copy"));
  } else {
    findings.push_back(Line(L"registration.stale", Status::kWarn, L"stale entries: " + stale,
                            L"delete these values (left by an earlier installation)"));
  }
  return findings;
}

Findings CheckWerItself() {
  Findings findings;
  struct Place {
    HKEY root;
    const wchar_t* key;
    const wchar_t* name;
  };
  const Place places[4] = {
      {HKEY_LOCAL_MACHINE, kWerKey, L"HKLM\\Software\\Microsoft\\Windows\\Windows Error Reporting"},
      {HKEY_CURRENT_USER, kWerKey, L"HKCU\\Software\\Microsoft\\Windows\\Windows Error Reporting"},
      {HKEY_LOCAL_MACHINE, kWerPolicyKey,
       L"HKLM\\"
       L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting"},
      {HKEY_CURRENT_USER, kWerPolicyKey,
       L"HKCU\\"
       L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting"}};

  std::wstring disabled;
  for (const Place& place : places) {
    DWORD value = 0;
    if (ReadDword(place.root, place.key, L"Disabled", 0, value) && value != 0) {
      disabled +=
          (disabled.empty() ? L"" : L"; ") + std::wstring(place.name) + L"\\Disabled = " + std::to_wstring(value);
    }
  }
  findings.push_back(disabled.empty()
                         ? Line(L"wer.disabled", Status::kOk, L"no Disabled value is set")
                         : Line(L"wer.disabled", Status::kFail, L"WER is switched off: " + disabled,
                                L"set Disabled to 0 or delete it (a policy value comes from Group Policy: ask the "
                                L"machine's administrator)"));

  std::wstring excluded;
  for (const Place& place : places) {
    ScopedRegKey key;
    if (::RegOpenKeyExW(place.root, (std::wstring(place.key) + L"\\ExcludedApplications").c_str(), 0, KEY_READ,
                        key.put()) != ERROR_SUCCESS) {
      continue;
    }
    for (DWORD index = 0;; ++index) {
      wchar_t name[512] = {};
      DWORD name_size = 512;
      const LONG status = ::RegEnumValueW(key.get(), index, name, &name_size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_MORE_DATA) continue;
      if (status != ERROR_SUCCESS) break;
      for (const wchar_t* image : SuiteImageNames) {
        if (EqualsIgnoringAsciiCase(std::wstring(name, name_size), image)) {
          excluded += (excluded.empty() ? L"" : L"; ") + std::wstring(image) + L" under " + place.name +
                      L"\\ExcludedApplications";
        }
      }
    }
  }
  findings.push_back(excluded.empty() ? Line(L"wer.excluded", Status::kOk, L"none of the suite's images is excluded")
                                      : Line(L"wer.excluded", Status::kFail, L"excluded from WER: " + excluded,
                                             L"delete these values: WER does not report crashes of an excluded image"));

  // Query access only: the doctor must run without administrator rights.
  const ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    findings.push_back(Line(L"wer.service", Status::kWarn,
                            L"the service manager cannot be asked (error " + std::to_wstring(::GetLastError()) +
                                L"): the WerSvc service was not checked",
                            L"check the Windows Error Reporting Service in services.msc"));
    return findings;
  }
  const ScopedServiceHandle service(::OpenServiceW(manager.get(), L"WerSvc", SERVICE_QUERY_CONFIG));
  if (!service) {
    const DWORD error = ::GetLastError();
    findings.push_back(
        Line(L"wer.service", Status::kWarn,
             error == ERROR_SERVICE_DOES_NOT_EXIST
                 ? std::wstring(L"no WerSvc service on this system (as under an emulator): not checked")
                 : L"the WerSvc service cannot be opened (error " + std::to_wstring(error) + L"): not checked",
             L"check the Windows Error Reporting Service in services.msc"));
    return findings;
  }
  std::vector<unsigned char> config(8192);
  DWORD needed = 0;
  const BOOL queried = ::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                             static_cast<DWORD>(config.size()), &needed);
  const DWORD error = ::GetLastError();
  if (!queried) {
    findings.push_back(
        Line(L"wer.service", Status::kWarn,
             L"the WerSvc configuration cannot be read (error " + std::to_wstring(error) + L"): not checked",
             L"check the Windows Error Reporting Service in services.msc"));
  } else if (reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType == SERVICE_DISABLED) {
    findings.push_back(Line(L"wer.service", Status::kFail, L"the WerSvc service is disabled",
                            L"set the Windows Error Reporting Service to Manual"));
  } else {
    findings.push_back(Line(L"wer.service", Status::kOk, L"the WerSvc service is installed and not disabled"));
  }
  return findings;
}

Findings CheckInstallation(const std::wstring& dll_path) {
  Findings findings;
  // As in WER's host: its executable is the system's WerFault.exe, so the
  // candidates that look beside the running executable find nothing there.
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring host = TextUpToNul(system, MAX_PATH) + L"\\WerFault.exe";
  const InstallationDirectoryFinding found = FindInstallationDirectoryFor(host, true);
  if (!found.directory.empty()) {
    findings.push_back(Line(L"install.directory", Status::kOk,
                            found.directory + L" (from " + InstallationSourceName(found.source) + L")"));
  } else {
    std::wstring why = L"no installation directory: InstallRoot and LocationRoot";
    const std::wstring install_root = ReadInstallSetting(kSuiteKey, L"InstallRoot", true);
    const std::wstring location_root = ReadInstallSetting(kUninstallKey, L"LocationRoot", true);
    if (install_root.empty() && location_root.empty()) {
      why += L" are not set";
    } else {
      why = L"no installation directory:";
      if (!install_root.empty()) why += L" InstallRoot names " + install_root + L", which does not exist;";
      if (!location_root.empty()) why += L" LocationRoot names " + location_root + L", which does not exist;";
      why.pop_back();
    }
    findings.push_back(
        Line(L"install.directory", Status::kWarn, why + L"; the dump is written with the system's dbghelp.dll",
             L"set InstallRoot under HKLM\\" + std::wstring(kSuiteKey) + L" to the folder that holds lumora6"));
  }

  // Per-user values that would choose code (InstallRoot, LocationRoot) are
  // ignored in a host with more rights than the user's desktop.
  const PerUserTrust trust = DecidePerUserTrust();
  if (trust == PerUserTrust::kTrusted) {
    findings.push_back(Line(L"install.per-user", Status::kOk, PerUserTrustReason(trust)));
  } else {
    findings.push_back(
        Line(L"install.per-user", Status::kWarn,
             std::wstring(PerUserTrustReason(trust)) + L"; InstallRoot and LocationRoot are read from HKLM only",
             L"record the installation under HKLM (the elevated installer does)"));
  }

  const std::wstring own = GetOwnModuleDirectory();
  const std::wstring reporter = FindCrashReporterPath();
  const bool beside_dll = EqualsIgnoringAsciiCase(Lower(own), Lower(DirectoryOf(dll_path)));
  const std::wstring note = beside_dll ? L"" : L" (looked for beside this program, not beside " + dll_path + L")";
  if (reporter.empty()) {
    findings.push_back(Line(L"install.reporter", Status::kFail,
                            L"no reporter: dorederevoziva.exe is not beside the DLL and InstallRoot is not set" + note,
                            L"install dorederevoziva.exe beside lumorawer.dll"));
  } else if (!Exists(reporter)) {
    findings.push_back(Line(L"install.reporter", Status::kFail,
                            L"the module would name " + reporter + L", which does not exist: WER's start fails" + note,
                            L"install dorederevoziva.exe beside lumorawer.dll"));
  } else {
    findings.push_back(Line(L"install.reporter", beside_dll ? Status::kOk : Status::kWarn, reporter + L" exists" + note,
                            L"run the doctor from the DLL's own folder"));
  }

  std::wstring dbghelp;
  std::wstring whose;
  if (!found.directory.empty() && Exists(found.directory + L"\\dbghelp.dll")) {
    dbghelp = found.directory + L"\\dbghelp.dll";
    whose = L"the suite's";
  } else {
    const std::wstring directory = QuerySystemLibraryDirectory();
    if (!directory.empty() && Exists(directory + L"\\dbghelp.dll")) {
      dbghelp = directory + L"\\dbghelp.dll";
      whose = L"the system's";
    }
  }
  if (dbghelp.empty()) {
    findings.push_back(Line(L"install.dbghelp", Status::kFail, L"no dbghelp.dll in the installation or the system",
                            L"repair Windows (dbghelp.dll belongs to the system) or ship it with the suite"));
  } else {
    const std::wstring version = GetFileVersionString(dbghelp);
    findings.push_back(Line(L"install.dbghelp", Status::kOk,
                            whose + L" " + dbghelp + L", version " + (version.empty() ? L"unknown" : version)));
  }
  return findings;
}

Findings CheckDumpPolicy(DWORD pid) {
  Findings findings;
  const std::wstring full_text = ReadRegistryStringOrDefault(HKEY_CURRENT_USER, kSuiteKey, L"fulldump", L"0");
  const std::wstring proportion_text =
      ReadRegistryStringOrDefault(HKEY_CURRENT_USER, kSuiteKey, L"refproportion", L"3");
  const bool viewer = IsPhotoViewerInstallation();
  const bool full = IsFullDumpEnabled();
  const int proportion = GetRefProportion();
  std::wstring text = L"fulldump \"" + full_text + L"\", refproportion \"" + proportion_text + L"\"";
  if (viewer) text += L", photo viewer beside the module (its own fulldump decides)";
  text += full ? L": full-memory dumps (type 0x00001926)"
               : L": dumps of type 0x00001920, with referenced memory (0x00001960) in " + std::to_wstring(proportion) +
                     L" of 10 crashes";
  findings.push_back(Line(L"dump.policy", Status::kOk, text));

  wchar_t temp[1024] = {};
  const DWORD length = ::GetTempPathW(1024, temp);
  if (length == 0 || length >= 1024) {
    findings.push_back(Line(L"dump.temp", Status::kFail,
                            L"the temporary directory's path is 1024 characters or longer: no dump is written",
                            L"point TMP at a short folder"));
    return findings;
  }
  const std::wstring directory = TextUpToNul(temp, 1024);
  const std::wstring probe = directory + L"lumora-doctor-probe-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  ScopedFileHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  const DWORD error = ::GetLastError();
  ULARGE_INTEGER free_bytes = {};
  const bool have_space = ::GetDiskFreeSpaceExW(directory.c_str(), &free_bytes, nullptr, nullptr) != FALSE;
  if (!file) {
    findings.push_back(Line(L"dump.temp", Status::kFail,
                            directory + L" is not writable (error " + std::to_wstring(error) + L"): no dump is written",
                            L"point TMP of the crashing user at a writable folder"));
  } else {
    file.reset();
    findings.push_back(Line(L"dump.temp", Status::kOk,
                            directory + L" is writable" +
                                (have_space ? L", " + Megabytes(free_bytes.QuadPart) + L" free" : std::wstring())));
  }
  if (pid == 0) return findings;

  const ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) {
    findings.push_back(Line(
        L"dump.space", Status::kWarn,
        L"process " + std::to_wstring(pid) + L" cannot be opened (error " + std::to_wstring(::GetLastError()) + L")",
        L"give the id of a running suite process"));
    return findings;
  }
  // A full-memory dump holds every committed page: the upper bound.
  ULONGLONG committed = 0;
  MEMORY_BASIC_INFORMATION region = {};
  for (ULONG_PTR at = 0;
       ::VirtualQueryEx(process.get(), reinterpret_cast<LPCVOID>(at), &region, sizeof(region)) == sizeof(region);) {
    if (region.State == MEM_COMMIT) committed += region.RegionSize;
    const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  const std::wstring sizes = L"process " + std::to_wstring(pid) + L" has " + Megabytes(committed) + L" committed, " +
                             (have_space ? Megabytes(free_bytes.QuadPart) : L"unknown") + L" free";
  if (have_space && free_bytes.QuadPart < committed) {
    findings.push_back(Line(L"dump.space", full ? Status::kFail : Status::kWarn,
                            sizes + (full ? L": a full dump does not fit" : L": a full dump would not fit"),
                            L"free space on the temporary directory's drive"));
  } else {
    findings.push_back(Line(L"dump.space", Status::kOk, sizes));
  }
  return findings;
}

}  // namespace lumora::doctor
