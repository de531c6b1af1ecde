/*
 * Rebuilds, from a parsed settings file, the fact structs that the doctor's judges take, without
 * opening a registry key or a file itself. PlacesOf does the shared work: it turns a key path into
 * the places the saved machine would read, HKLM before HKCU, and the other functions walk those
 * places. A place whose key is null (not in the file) differs from one whose key is there with
 * `exists` false. The fact builders treat both as empty; KeysNotInTheFile reports just the first.
 */
#include <windows.h>

#include "doctor/saved_facts.h"

#include "common/registry.h"
#include "common/text.h"
#include "doctor/finding.h"
#include "doctor/wer_keys.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

constexpr DWORD kModuleValueLimit = 1024;  // bytes of a policy value the module reads

// One place a saved key stands for, as this machine's readers name it; the
// key is null where the file does not hold it.
struct SavedPlace {
  RegistryPlace names;
  const SavedKey* key;
};

// The pointer leads into the static table of SettingsKeys(), so it stays valid. A path outside the
// table gives null, and PlacesOf then returns no places at all.
const SettingsKeySpec* SpecFor(const std::wstring& path) {
  for (const SettingsKeySpec& spec : SettingsKeys()) {
    if (EqualsIgnoringAsciiCase(spec.path, path)) return &spec;
  }
  return nullptr;
}

// The places `path` is read in, HKLM's first: both views of a 64-bit
// Windows unless the file holds the key once for both.
std::vector<SavedPlace> PlacesOf(const SavedSettings& settings, const std::wstring& path) {
  const SettingsKeySpec* spec = SpecFor(path);
  std::vector<SavedPlace> places;
  if (spec == nullptr) return places;
  if (spec->machine) {
    const SavedKey* shared = settings.Find(L"HKLM", L"", path);
    // With wow64 set and no entry without a view, two places result even if the file holds only
    // one view or neither: the absent one gets a null key. An entry without a view wins over any
    // "32" or "64" entries beside it, which are then not read.
    if (settings.machine.wow64 && spec->two_views && shared == nullptr) {
      places.push_back({{L"HKLM (32-bit view)", L"HKLM", L" /reg:32"}, settings.Find(L"HKLM", L"32", path)});
      places.push_back({{L"HKLM (64-bit view)", L"HKLM", L" /reg:64"}, settings.Find(L"HKLM", L"64", path)});
    } else {
      places.push_back({{L"HKLM", L"HKLM", L""}, shared});
    }
  }
  if (spec->user) places.push_back({{L"HKCU", L"HKCU", L""}, settings.Find(L"HKCU", L"", path)});
  return places;
}

// Null covers three cases alike: the key is not in the file, it did not exist on that machine, or
// it has no value of that name.
const SavedValue* ValueIn(const SavedPlace& place, const std::wstring& name) {
  return place.key != nullptr && place.key->exists ? place.key->Find(name) : nullptr;
}

ModuleList ListOf(const SavedPlace& place) {
  ModuleList list{place.names, {}};
  if (place.key == nullptr || !place.key->exists) return list;
  for (const SavedValue& value : place.key->values) {
    ListedValue listed;
    listed.name = value.name;
    listed.type = value.type;
    listed.file_checked = false;  // a path of that machine: never looked up here
    // The value's name is the module's path, so only its last part is compared; the value's data
    // plays no role.
    listed.is_module_copy = EqualsIgnoringAsciiCase(FileNameOf(value.name), kModuleFileName);
    list.values.push_back(listed);
  }
  return list;
}

// A policy value as the module reads it: text up to the first NUL whatever
// the type, more than 1024 bytes read as missing. HKCU has one view.
PolicyValue PolicyIn(const SavedSettings& settings, const std::wstring& path, const wchar_t* name) {
  PolicyValue value;
  const SavedKey* key = settings.Find(L"HKCU", L"", path);
  // Without the key the state stays at the struct's default; kMissing is set only when the key
  // exists but lacks the value.
  if (key == nullptr || !key->exists) return value;
  const SavedValue* saved = key->Find(name);
  if (saved == nullptr) {
    value.state = PolicyValue::State::kMissing;
    return value;
  }
  value.type = saved->type;
  // The limit counts bytes, not characters: 1024 bytes (512 UTF-16 units) are still read, 1026
  // give kTooLong and leave the text unset.
  value.state = saved->data.size() > kModuleValueLimit ? PolicyValue::State::kTooLong : PolicyValue::State::kRead;
  if (value.state == PolicyValue::State::kRead) value.text = saved->Text();
  return value;
}

}  // namespace

std::vector<std::wstring> SavedModules(const SavedSettings& settings) {
  std::vector<std::wstring> names;
  for (const SavedPlace& place : PlacesOf(settings, suite::kWerModulesKey)) {
    if (place.key == nullptr || !place.key->exists) continue;
    for (const SavedValue& value : place.key->values) {
      if (!EqualsIgnoringAsciiCase(FileNameOf(value.name), kModuleFileName)) continue;
      bool seen = false;
      // The same path in both views, or in HKLM and HKCU, counts once even when its case differs;
      // the spelling met first is kept.
      for (const std::wstring& known : names) seen = seen || EqualsIgnoringAsciiCase(known, value.name);
      if (!seen) names.push_back(value.name);
    }
  }
  return names;
}

RegistrationFacts SavedRegistrationFacts(const SavedSettings& settings, const std::wstring& dll) {
  RegistrationFacts facts;
  facts.imported = true;
  facts.dll = dll;
  facts.build = settings.machine.build;
  for (const SavedPlace& place : PlacesOf(settings, suite::kWerModulesKey)) {
    // HKCU yields at most one place, so this assignment never overwrites a list; HKLM adds one
    // list, or two when the views are separate.
    if (place.names.hive == L"HKCU") {
      facts.user = ListOf(place);
    } else {
      facts.machine.push_back(ListOf(place));
    }
  }
  return facts;
}

WerFacts SavedWerFacts(const SavedSettings& settings) {
  WerFacts facts;
  for (const wchar_t* key : {kWerKey, kWerPolicyKey}) {
    for (const SavedPlace& place : PlacesOf(settings, key)) {
      const SavedValue* value = ValueIn(place, L"Disabled");
      // One entry is added per place even where the value is absent, with false, REG_NONE and 0 in
      // it, so a missing switch still shows where it was looked for.
      facts.switches.push_back({place.names, key, key == kWerPolicyKey, value != nullptr,
                                value != nullptr ? value->type : REG_NONE, value != nullptr ? value->Number() : 0});
    }
    for (const SavedPlace& place : PlacesOf(settings, std::wstring(key) + L"\\ExcludedApplications")) {
      if (place.key == nullptr || !place.key->exists) continue;
      // An exclusion is the value's name; its type and data are not looked at.
      for (const SavedValue& value : place.key->values) facts.exclusions.push_back({place.names, key, value.name});
    }
  }
  // The service's start type as its key holds it.
  const SavedKey* service = settings.Find(L"HKLM", L"", kWerServiceKey);
  const SavedValue* start = service != nullptr && service->exists ? service->Find(L"Start") : nullptr;
  // The saved key has to stand in for the service manager: no key is reported as a service that
  // does not exist, and a Start value that is absent or not a REG_DWORD as an unreadable
  // configuration. Otherwise only SERVICE_DISABLED (4) counts as disabled, so a Start of 2 or 3
  // gives kEnabled.
  if (service == nullptr || !service->exists) {
    facts.service = ServiceAnswer::kNotOpened;
    facts.service_error = ERROR_SERVICE_DOES_NOT_EXIST;
  } else if (start == nullptr || start->type != REG_DWORD) {
    facts.service = ServiceAnswer::kConfigUnreadable;
    facts.service_error = ERROR_INVALID_DATA;
  } else {
    facts.service = start->Number() == SERVICE_DISABLED ? ServiceAnswer::kDisabled : ServiceAnswer::kEnabled;
  }
  return facts;
}

DumpPolicy SavedDumpPolicy(const SavedSettings& settings) {
  DumpPolicy read;
  read.full_dump = PolicyIn(settings, kSuiteKey, kFullDumpValue);
  read.ref_proportion = PolicyIn(settings, kSuiteKey, kRefProportionValue);
  return DecideDumpPolicy(read);
}

std::vector<ImportedRoot> SavedRoots(const SavedSettings& settings) {
  std::vector<ImportedRoot> roots;
  for (const wchar_t* setting : {kInstallRootValue, kLocationRootValue}) {
    const wchar_t* key = setting[0] == L'I' ? kSuiteKey : kUninstallKey;
    // PlacesOf lists HKLM first, but roots are wanted per user first, so the hive loop goes
    // outside and filters the places.
    for (const wchar_t* hive : {L"HKCU", L"HKLM"}) {
      for (const SavedPlace& place : PlacesOf(settings, key)) {
        const SavedValue* value = place.names.hive == hive ? ValueIn(place, setting) : nullptr;
        if (value != nullptr)
          roots.push_back({std::wstring(setting) + L" in " + place.names.name, value->type, value->Text()});
      }
    }
  }
  return roots;
}

std::vector<std::wstring> KeysNotInTheFile(const SavedSettings& settings) {
  std::vector<std::wstring> missing;
  for (const SettingsKeySpec& spec : SettingsKeys()) {
    for (const SavedPlace& place : PlacesOf(settings, spec.path)) {
      // A key saved with `exists` false is in the file and is not listed. Under wow64, a key of
      // two views held in neither adds two HKLM lines, one per view.
      if (place.key == nullptr) missing.push_back(place.names.name + L"\\" + spec.path);
    }
  }
  return missing;
}

}  // namespace lumora::doctor
