/*
 * Gathers facts from the registry and the service manager without judging them. MachinePlaces and
 * UserPlace say which hives and views to look in, OpenEach opens one key in each of them and folds
 * together those that prove to be the same key, and ValueNames and ReadValue read from what was
 * opened. The Read...Facts functions are built on these steps. Context decides how they behave:
 * two_views sets how many machine places there are, and with imported set the paths found in the
 * settings are recorded but not looked up on disk.
 */
#include <windows.h>

#include "doctor/registry_reader.h"

#include <shlwapi.h>
#include <winsvc.h>

#include <cstring>

#include "common/own_module.h"
#include "common/proc_address.h"
#include "common/text.h"
#include "doctor/finding.h"
#include "doctor/wer_keys.h"
#include "install/file_version.h"
#include "install/installation_root.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

using ScopedServiceHandle = ScopedResource<NullIsInvalid<SC_HANDLE, ::CloseServiceHandle>>;

// The kernel's name of an open key: two views that lead to one key (a
// registry redirected under HKCU, a key that WOW64 shares) give one name.
std::wstring KeyIdentity(HKEY key) {
  // ntdll's own export, which no SDK header declares: the type is spelled here.
  using NtQueryKeyFunction = LONG NTAPI(HANDLE, int, PVOID, ULONG, PULONG);
  static auto* query = ProcAddress<NtQueryKeyFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryKey");
  // Without the function there is no identity, and OpenEach then treats the key as different from
  // the others.
  if (query == nullptr) return {};
  alignas(ULONG) BYTE buffer[2048] = {};
  ULONG size = 0;
  constexpr int kKeyNameInformation = 3;
  // The size given is one character short of the buffer, so the zeroed last character is not
  // written. A name too long for it fails the call and gives no identity.
  if (query(key, kKeyNameInformation, buffer, sizeof(buffer) - sizeof(wchar_t), &size) != 0) return {};
  // The answer is a count of bytes followed by the name without a terminating NUL. A count of 20
  // is therefore a name of 10 characters.
  ULONG length = 0;
  std::memcpy(&length, buffer, sizeof(length));
  return std::wstring(reinterpret_cast<const wchar_t*>(buffer + sizeof(ULONG)), length / sizeof(wchar_t));
}

// The machine's places come first, and OpenEach keeps the earlier of two equal keys, so a shared
// key is reported under HKLM.
std::vector<Place> EveryPlace(const Context& context) {
  std::vector<Place> places = MachinePlaces(context);
  places.push_back(UserPlace());
  return places;
}

ModuleList ListIn(const Context& context, const OpenedPlace& opened) {
  ModuleList list{opened.place.names, {}};
  LONG failure = ERROR_SUCCESS;
  for (const auto& [name, type] : ValueNames(opened.key.get(), &failure)) {
    ListedValue value;
    value.name = name;
    value.type = type;
    // The name of a value is the path of the registered module; only the part after the directory
    // is compared.
    value.is_module_copy = EqualsIgnoringAsciiCase(FileNameOf(name), kModuleFileName);
    if (!context.imported) {
      value.file_checked = true;
      value.file_exists = Exists(name);
      if (value.file_exists && value.is_module_copy) value.version = GetFileVersionString(name);
    }
    list.values.push_back(value);
  }
  // A key that is not there lists nothing; one that would not open or list
  // is not known to list nothing.
  list.unread = opened.status != ERROR_SUCCESS && opened.status != ERROR_FILE_NOT_FOUND ? opened.status : failure;
  return list;
}

}  // namespace

std::vector<Place> MachinePlaces(const Context& context) {
  // Each place pairs the access flag used to open the key with the /reg: switch that makes reg.exe
  // look in the same view. With one view neither is needed.
  if (!context.two_views) return {{HKEY_LOCAL_MACHINE, 0, {L"HKLM", L"HKLM", L""}}};
  return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, {L"HKLM (32-bit view)", L"HKLM", L" /reg:32"}},
          {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, {L"HKLM (64-bit view)", L"HKLM", L" /reg:64"}}};
}

Place UserPlace() { return {HKEY_CURRENT_USER, 0, {L"HKCU", L"HKCU", L""}}; }

// `opened` and `identities` grow together, so one index fits both. A place whose key does not open
// is kept with its status and an empty identity, which matches nothing; the result is therefore
// never empty when `places` is not.
std::vector<OpenedPlace> OpenEach(const std::vector<Place>& places, const std::wstring& sub_key) {
  std::vector<OpenedPlace> opened;
  std::vector<std::wstring> identities;
  for (const Place& place : places) {
    OpenedPlace one{place, {}};
    one.status = ::RegOpenKeyExW(place.root, sub_key.c_str(), 0, KEY_READ | place.view, one.key.put());
    const std::wstring identity = one.key ? KeyIdentity(one.key.get()) : std::wstring();
    bool same = false;
    for (size_t i = 0; i < identities.size(); ++i) {
      if (!identity.empty() && EqualsIgnoringAsciiCase(identities[i], identity)) {
        same = true;
        // With both HKLM views leading to one key, the entry "HKLM (32-bit view)" becomes plain
        // "HKLM" and loses its /reg:32.
        opened[i].place.names.name = opened[i].place.names.hive;
        opened[i].place.names.flag.clear();
      }
    }
    if (same) continue;
    identities.push_back(identity);
    opened.push_back(std::move(one));
  }
  return opened;
}

Value ReadValue(HKEY key, const std::wstring& name) {
  Value value;
  if (key == nullptr) return value;
  DWORD type = 0;
  DWORD size = 0;
  // The first call asks for the size, the second fetches the data. A value that grows or vanishes
  // in between fails the second call and is reported as not present.
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return value;
  // The extra zeroed character ends a string that was stored without its NUL.
  std::vector<BYTE> data(size + sizeof(wchar_t), 0);
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return value;
  value.present = true;
  value.type = type;
  // Other types leave the number at 0, so a reader has to look at `type` before trusting it.
  if (type == REG_DWORD && size >= sizeof(DWORD)) std::memcpy(&value.number, data.data(), sizeof(DWORD));
  if (type == REG_SZ || type == REG_EXPAND_SZ)
    value.text = TextUpToNul(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  return value;
}

std::vector<std::pair<std::wstring, DWORD>> ValueNames(HKEY key, LONG* failure) {
  std::vector<std::pair<std::wstring, DWORD>> values;
  if (failure != nullptr) *failure = ERROR_SUCCESS;
  if (key == nullptr) return values;
  for (DWORD index = 0;; ++index) {
    // A value name has at most 16383 characters, which leaves room for the NUL.
    wchar_t name[16384] = {};
    // Set again on each turn, since the call replaces it with the length of the name it found.
    DWORD name_size = 16384;
    DWORD type = 0;
    const LONG status = ::RegEnumValueW(key, index, name, &name_size, nullptr, &type, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;
    // ERROR_NO_MORE_ITEMS is the normal end. After another error the names read so far are still
    // returned, and only `failure` tells that the list is incomplete.
    if (status != ERROR_SUCCESS && status != ERROR_NO_MORE_ITEMS && failure != nullptr) *failure = status;
    if (status != ERROR_SUCCESS) break;
    values.emplace_back(std::wstring(name, name_size), type);
  }
  return values;
}

Context ContextFor(bool imported) {
  Context context;
  context.imported = imported;
  BOOL wow64 = FALSE;
  // Only a 32-bit process on 64-bit Windows sees two views; imported settings have one.
  context.two_views = !imported && ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
  return context;
}

DWORD WindowsBuildNumber() {
  RTL_OSVERSIONINFOW information = {};
  // The size has to be filled in before the call. RtlGetVersion gives the real build whatever the
  // program's manifest declares.
  information.dwOSVersionInfoSize = sizeof(information);
  return RtlGetVersion(&information) == 0 ? information.dwBuildNumber : 0;
}

RegistrationFacts ReadRegistrationFacts(const Context& context, const std::wstring& dll_path) {
  RegistrationFacts facts;
  facts.imported = context.imported;
  facts.dll = dll_path;
  facts.installation_dll = context.module_is_installation;
  facts.build = WindowsBuildNumber();
  for (const OpenedPlace& opened : OpenEach(MachinePlaces(context), suite::kWerModulesKey))
    facts.machine.push_back(ListIn(context, opened));
  // front() is there even if the key is not, because OpenEach keeps a place that did not open.
  facts.user = ListIn(context, OpenEach({UserPlace()}, suite::kWerModulesKey).front());
  return facts;
}

ModuleChoiceFacts ReadModuleChoiceFacts(const Context& context, const std::wstring& named) {
  ModuleChoiceFacts facts;
  facts.imported = context.imported;
  facts.named = named;
  facts.beside = SplitAtLastBackslash(GetRunningProgramPath()).directory + L"\\" + kModuleFileName;
  facts.beside_exists = !context.imported && Exists(facts.beside);
  for (const OpenedPlace& opened : OpenEach(EveryPlace(context), suite::kWerModulesKey)) {
    for (const auto& [name, type] : ValueNames(opened.key.get())) {
      (void)type;
      if (!EqualsIgnoringAsciiCase(FileNameOf(name), kModuleFileName)) continue;
      bool seen = false;
      // The same path registered in several places is listed once, whatever its case.
      for (const ModuleCopy& known : facts.registered) seen = seen || EqualsIgnoringAsciiCase(known.path, name);
      if (!seen) facts.registered.push_back({name, !context.imported && Exists(name)});
    }
  }
  // The installation search looks at this machine, which says nothing about imported settings.
  if (context.imported) return facts;
  facts.installation_directory = WerHostInstallation().directory;
  facts.installation_dll_exists =
      !facts.installation_directory.empty() && Exists(facts.installation_directory + L"\\" + kModuleFileName);
  return facts;
}

namespace {

void ReadWerSwitches(const Context& context, WerFacts& facts) {
  for (const wchar_t* key : {kWerKey, kWerPolicyKey}) {
    for (const OpenedPlace& opened : OpenEach(EveryPlace(context), key)) {
      const Value value = ReadValue(opened.key.get(), L"Disabled");
      // A place without the key or the value still gets an entry, with `present` false. The policy
      // test compares pointers, which works because `key` is one of the two constants itself.
      facts.switches.push_back(
          {opened.place.names, key, key == kWerPolicyKey, value.present, value.type, value.number});
    }
    for (const OpenedPlace& opened : OpenEach(EveryPlace(context), std::wstring(key) + L"\\ExcludedApplications")) {
      for (const auto& [name, type] : ValueNames(opened.key.get())) {
        (void)type;
        facts.exclusions.push_back({opened.place.names, key, name});
      }
    }
  }
}

// Query access only: the doctor must run without administrator rights.
void ReadWerService(WerFacts& facts) {
  const ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    // The error is saved before the handles close on return, since closing could replace it.
    facts.service_error = ::GetLastError();
    facts.service = ServiceAnswer::kNoManager;
    return;
  }
  const ScopedServiceHandle service(::OpenServiceW(manager.get(), L"WerSvc", SERVICE_QUERY_CONFIG));
  if (!service) {
    facts.service_error = ::GetLastError();
    facts.service = ServiceAnswer::kNotOpened;
    return;
  }
  // 8192 bytes is the most QueryServiceConfigW asks for, so one call is enough.
  std::vector<unsigned char> config(8192);
  DWORD needed = 0;
  const BOOL queried = ::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                             static_cast<DWORD>(config.size()), &needed);
  if (!queried) {
    facts.service_error = ::GetLastError();
    facts.service = ServiceAnswer::kConfigUnreadable;
  } else {
    // Only the disabled start type counts; a service started on demand is reported as enabled.
    const bool disabled = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType == SERVICE_DISABLED;
    facts.service = disabled ? ServiceAnswer::kDisabled : ServiceAnswer::kEnabled;
  }
}

}  // namespace

WerFacts ReadWerFacts(const Context& context) {
  WerFacts facts;
  ReadWerSwitches(context, facts);
  // The service is asked on this machine even when the registry settings are imported.
  ReadWerService(facts);
  return facts;
}

}  // namespace lumora::doctor
