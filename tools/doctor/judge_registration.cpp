#include <windows.h>

#include "doctor/judges.h"

#include "common/text.h"
#include "doctor/advice.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kAddRest[] = L"/t REG_DWORD /d 0";

// The judged module's entry in one list.
struct Listing {
  const RegistryPlace* place;
  bool present;
  DWORD type;
};

Listing ListingIn(const ModuleList& list, const std::wstring& dll) {
  Listing listing{&list.place, false, REG_NONE};
  for (const ListedValue& value : list.values) {
    if (EqualsIgnoringAsciiCase(value.name, dll)) listing = Listing{&list.place, true, value.type};
  }
  return listing;
}

// What the judge knows of the module's entries before it writes a line.
struct Entries {
  std::vector<Listing> machine;
  Listing user{nullptr, false, REG_NONE};
  size_t machine_present = 0;
  Listing machine_wrong{nullptr, false, REG_NONE};  // the first listed with another type
  bool user_honoured = false;
  std::vector<std::wstring> add_machine;  // the commands that list it right in each view
};

Entries EntriesOf(const RegistrationFacts& facts) {
  Entries entries;
  entries.user = ListingIn(facts.user, facts.dll);
  for (const ModuleList& list : facts.machine) entries.machine.push_back(ListingIn(list, facts.dll));
  for (const Listing& listing : entries.machine) {
    if (listing.present) ++entries.machine_present;
    if (listing.present && listing.type != REG_DWORD && entries.machine_wrong.place == nullptr)
      entries.machine_wrong = listing;
    if (!listing.present || listing.type != REG_DWORD)
      entries.add_machine.push_back(RegCommand(L"add", *listing.place, suite::kWerModulesKey, facts.dll, kAddRest));
  }
  entries.user_honoured = facts.build >= kFirstBuildWithPerUserModules;
  return entries;
}

Finding MachineLine(const Entries& entries) {
  const std::wstring key = suite::kWerModulesKey;
  const Listing& user = entries.user;
  if (entries.machine_wrong.place != nullptr) {
    Finding line = Line(Check::kRegistrationMachine, Status::kFail,
                        L"listed under " + entries.machine_wrong.place->name + L"\\" + key + L" as " +
                            TypeName(entries.machine_wrong.type) + L": WER needs REG_DWORD",
                        L"rewrite it as REG_DWORD 0 from an elevated prompt: " + Joined(entries.add_machine, L" && "));
    line.value_type = TypeName(entries.machine_wrong.type);
    return line;
  }
  if (entries.machine_present == entries.machine.size()) {
    std::wstring where;
    for (const Listing& listing : entries.machine) where += (where.empty() ? L"" : L" and ") + listing.place->name;
    Finding line = Line(Check::kRegistrationMachine, Status::kOk, L"listed under " + where + L" as REG_DWORD");
    line.value_type = L"REG_DWORD";
    return line;
  }
  if (entries.machine_present > 0) {
    std::wstring have;
    std::wstring lack;
    for (const Listing& listing : entries.machine) (listing.present ? have : lack) = listing.place->name;
    Finding line = Line(Check::kRegistrationMachine, Status::kWarn,
                        L"listed under " + have + L" only, not under " + lack +
                            L": a 32-bit installer writes one view, and the guide writes both",
                        L"add it to the other view from an elevated prompt: " + Joined(entries.add_machine, L" && "));
    line.value_type = L"REG_DWORD";
    return line;
  }
  if (user.present) {
    // Absent here is a fault of its own only when nothing is listed per user
    // either; a per-user entry that does not count says so below.
    const bool user_good = user.type == REG_DWORD && entries.user_honoured;
    return Line(Check::kRegistrationMachine, Status::kOk,
                user_good ? L"not listed under HKLM; the per-user entry serves" : L"not listed under HKLM\\" + key);
  }
  Finding line = Line(Check::kRegistrationMachine, Status::kFail, L"not listed under HKLM\\" + key,
                      L"register it from an elevated prompt: " + Joined(entries.add_machine, L" && "));
  line.cause = L"not registered";
  return line;
}

Finding UserLine(const RegistrationFacts& facts, const Entries& entries) {
  const std::wstring key = suite::kWerModulesKey;
  const RegistryPlace& place = facts.user.place;
  const std::wstring build_text = facts.build == 0 ? L"an unknown build" : L"build " + std::to_wstring(facts.build);
  const Listing& user = entries.user;
  if (user.present && user.type != REG_DWORD) {
    Finding line = Line(Check::kRegistrationUser, Status::kFail,
                        L"listed under HKCU\\" + key + L" as " + TypeName(user.type) + L": WER needs REG_DWORD",
                        L"rewrite it as REG_DWORD 0: " + RegCommand(L"add", place, key, facts.dll, kAddRest));
    line.value_type = TypeName(user.type);
    return line;
  }
  if (user.present && !entries.user_honoured) {
    Finding line =
        Line(Check::kRegistrationUser, entries.machine_present > 0 ? Status::kWarn : Status::kFail,
             L"listed under HKCU, which only counts from Windows 10 build 19041 (version 2004) on; this is " +
                 build_text + L": WER does not read the per-user list here",
             entries.machine_present > 0 ? L"nothing to add: the per-machine entry serves; the per-user one can go: " +
                                               RegCommand(L"delete", place, key, facts.dll)
                                         : L"register per machine on this Windows, from an elevated prompt: " +
                                               Joined(entries.add_machine, L" && "));
    line.value_type = L"REG_DWORD";
    return line;
  }
  if (user.present) {
    Finding line =
        Line(Check::kRegistrationUser, Status::kOk, L"listed under HKCU as REG_DWORD; " + build_text + L" reads it");
    line.value_type = L"REG_DWORD";
    return line;
  }
  if (entries.machine_present > 0)
    return Line(Check::kRegistrationUser, Status::kOk, L"not listed under HKCU; the per-machine entry serves");
  Finding line = Line(Check::kRegistrationUser, Status::kFail,
                      L"not listed under HKCU\\" + key + L" either: WER never calls the module",
                      L"register it per machine (see registration.machine), or for this user only on build 19041 or "
                      L"later: " +
                          RegCommand(L"add", place, key, facts.dll, kAddRest));
  line.cause = L"not registered";
  return line;
}

// Other entries: an older installation, or a copy elsewhere. A file that
// exists is never called stale: its installation may still use it.
Finding StaleLine(const RegistrationFacts& facts) {
  std::vector<std::wstring> missing;
  std::vector<std::wstring> deletes;
  std::vector<std::wstring> copies;
  std::vector<const ModuleList*> every;
  for (const ModuleList& list : facts.machine) every.push_back(&list);
  every.push_back(&facts.user);
  for (const ModuleList* list : every) {
    for (const ListedValue& value : list->values) {
      if (EqualsIgnoringAsciiCase(value.name, facts.dll)) continue;
      if (!value.file_checked) {
        missing.push_back(value.name + L" under " + list->place.name + L" (not opened: imported settings)");
      } else if (!value.file_exists) {
        missing.push_back(value.name + L" under " + list->place.name + L" (does not exist)");
        deletes.push_back(RegCommand(L"delete", list->place, suite::kWerModulesKey, value.name));
      } else if (value.is_module_copy) {
        copies.push_back(value.name + L" under " + list->place.name + L" (another copy of lumorawer.dll, version " +
                         (value.version.empty() ? std::wstring(L"unknown") : value.version) + L", which exists)");
      }
    }
  }
  if (missing.empty() && copies.empty())
    return Line(Check::kRegistrationStale, Status::kOk, L"no entry names a missing file or another copy");
  std::vector<std::wstring> advice;
  if (facts.imported)
    advice.push_back(L"on the machine the settings come from, delete a value only where its file does not exist");
  if (!deletes.empty()) {
    advice.push_back(L"delete the values of files that do not exist (left by an earlier installation): " +
                     Joined(deletes, L" && "));
  }
  if (!copies.empty()) {
    advice.push_back(
        L"keep the registration of a copy that exists: WER calls each registered module, and each claims only "
        L"its own installation's crashes; it is safe to delete only once that copy's installation is removed");
  }
  std::vector<std::wstring> all = missing;
  all.insert(all.end(), copies.begin(), copies.end());
  return Line(Check::kRegistrationStale, Status::kWarn, L"other entries: " + Joined(all, L"; "), Joined(advice, L"; "));
}

}  // namespace

Findings JudgeRegistration(const RegistrationFacts& facts) {
  const Entries entries = EntriesOf(facts);
  Finding machine = MachineLine(entries);
  machine.path = facts.dll;
  Finding user = UserLine(facts, entries);
  user.path = facts.dll;
  return {machine, user, StaleLine(facts)};
}

}  // namespace lumora::doctor
