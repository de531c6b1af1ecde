/*
 * Judges how the module is registered with Windows Error Reporting and returns three findings: the
 * per-machine lists, the per-user list, and the other entries in either. JudgeRegistration first
 * condenses the facts into one Entries value. MachineLine and UserLine both read it, so that each
 * can excuse an absence the other list makes up for. StaleLine goes back to the raw lists and
 * passes over the entries the first two have judged. Entries and Others point into the facts,
 * which must outlive them.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "common/text.h"
#include "doctor/advice.h"
#include "lumora/wer_suite.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kDword[] = L"REG_DWORD";

// The judged module's entry in one list. WER matches the name literally
// (registry names ignore letter case): another spelling of the same path is
// not the entry the suite's programs register.
struct Listing {
  // Points into the list it came from and is set even when nothing matched, so a fix can name the
  // view that lacks the entry. Null marks a Listing that was never filled.
  const RegistryPlace* place;
  bool present;
  DWORD type;
};

Listing ListingIn(const ModuleList& list, const std::wstring& dll) {
  Listing listing{&list.place, false, REG_NONE};
  for (const ListedValue& value : list.values) {
    // Compares the name as text, without NormalisedPath: C:/Suite/lumorawer.dll does not match
    // C:\Suite\lumorawer.dll here and is left for Sort to report.
    if (EqualsIgnoringAsciiCase(value.name, dll)) listing = Listing{&list.place, true, value.type};
  }
  return listing;
}

// What the judge knows of the module's entries before it writes a line.
struct Entries {
  std::vector<Listing> machine;
  Listing user{nullptr, false, REG_NONE};
  // Counts listed views whatever the type of their value. MachineLine tests machine_wrong first,
  // so past that test the count stands for REG_DWORD entries.
  size_t machine_present = 0;
  Listing machine_wrong{nullptr, false, REG_NONE};  // the first listed with another type
  bool user_honoured = false;
};

Entries EntriesOf(const RegistrationFacts& facts) {
  Entries entries;
  entries.user = ListingIn(facts.user, facts.dll);
  for (const ModuleList& list : facts.machine) entries.machine.push_back(ListingIn(list, facts.dll));
  for (const Listing& listing : entries.machine) {
    if (listing.present) ++entries.machine_present;
    // The null test keeps the first wrong entry; a later one does not replace it in the report,
    // though AddMachineFixes still covers it.
    if (listing.present && listing.type != REG_DWORD && entries.machine_wrong.place == nullptr)
      entries.machine_wrong = listing;
  }
  // An unknown build is 0, which is below 19041, so a per-user entry is then not counted on.
  entries.user_honoured = facts.build >= kFirstBuildWithPerUserModules;
  return entries;
}

// The commands that list the module right in each machine view that lacks it.
void AddMachineFixes(Finding& line, const RegistrationFacts& facts, const Entries& entries) {
  for (const Listing& listing : entries.machine) {
    // A value of the wrong type gets the same command as a missing one, and a view that is already
    // right gets none. With REG_SZ in one view and nothing in the other, both are written.
    if (!listing.present || listing.type != REG_DWORD)
      AddRegAdd(line, *listing.place, suite::kWerModulesKey, facts.dll, kDword, L"0", true);
  }
}

// Nothing lists the module: register the installation's own, or, where no
// installation holds one, install the suite rather than register a copy.
void AddRegisterFix(Finding& line, const RegistrationFacts& facts, const Entries& entries, bool per_user) {
  if (!facts.installation_dll) {
    // Replaces the advice the caller gave to Line, and no command is added, so this has to run
    // after the finding is built.
    line.advice =
        L"no installation of the suite holds a lumorawer.dll here: install the suite, whose installer "
        L"registers its own (a copy checked with --dll is not what the suite's programs register)";
    return;
  }
  if (per_user) {
    AddRegAdd(line, facts.user.place, suite::kWerModulesKey, facts.dll, kDword, L"0", false);
  } else {
    AddMachineFixes(line, facts, entries);
  }
}

// The order of the tests carries the meaning: a wrong type, then every view, then some views, then
// none. Each branch relies on the earlier ones having returned, so moving one changes what the
// counts stand for.
Finding MachineLine(const RegistrationFacts& facts, const Entries& entries) {
  const std::wstring key = suite::kWerModulesKey;
  if (entries.machine_wrong.place != nullptr) {
    Finding line = Line(Check::kRegistrationMachine, Status::kFail,
                        L"listed under " + entries.machine_wrong.place->name + L"\\" + key + L" as " +
                            TypeName(entries.machine_wrong.type) + L": WER needs REG_DWORD",
                        L"rewrite it as REG_DWORD 0 from an elevated prompt");
    line.value_type = TypeName(entries.machine_wrong.type);
    // Called although only the first wrong view is named in the text: the commands also cover a
    // second wrong view or one that lacks the entry.
    AddMachineFixes(line, facts, entries);
    return line;
  }
  // Needs at least one view in facts.machine: with none, 0 equals 0 and the line would be kOk
  // without naming a place. On a system with a single registry, 1 of 1 is complete and the next
  // branch cannot be reached.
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
    // Assigns to one of the two strings and does not append. With two views, a count of 1 means
    // one has the entry and the other lacks it, so each string is set once.
    for (const Listing& listing : entries.machine) (listing.present ? have : lack) = listing.place->name;
    Finding line = Line(Check::kRegistrationMachine, Status::kWarn,
                        L"listed under " + have + L" only, not under " + lack +
                            L": a 32-bit installer writes one view, and the guide writes both",
                        L"add it to the other view from an elevated prompt");
    line.value_type = L"REG_DWORD";
    AddMachineFixes(line, facts, entries);
    return line;
  }
  const Listing& user = entries.user;
  if (user.present) {
    // Absent here is a fault of its own only when nothing is listed per user
    // either; a per-user entry that does not count says so below.
    const bool user_good = user.type == REG_DWORD && entries.user_honoured;
    return Line(Check::kRegistrationMachine, Status::kOk,
                user_good ? L"not listed under HKLM; the per-user entry serves" : L"not listed under HKLM\\" + key);
  }
  Finding line = Line(Check::kRegistrationMachine, Status::kFail, L"not listed under HKLM\\" + key,
                      L"register it from an elevated prompt");
  AddRegisterFix(line, facts, entries, false);
  // UserLine sets the same text when it finds nothing listed either, so both findings name one
  // cause.
  line.cause = L"not registered";
  return line;
}

// Looks at a present entry first (type, then build), then at whether the list could be read, and
// only then at absence. The per-machine count decides how serious a missing or ignored per-user
// entry is.
Finding UserLine(const RegistrationFacts& facts, const Entries& entries) {
  const std::wstring key = suite::kWerModulesKey;
  const RegistryPlace& place = facts.user.place;
  const std::wstring build_text = facts.build == 0 ? L"an unknown build" : L"build " + std::to_wstring(facts.build);
  const Listing& user = entries.user;
  // Tested before the build, so a REG_SZ entry gets this line on every Windows. Past this point a
  // present entry is REG_DWORD, which is why the later branches write that type as a literal.
  if (user.present && user.type != REG_DWORD) {
    Finding line = Line(Check::kRegistrationUser, Status::kFail,
                        L"listed under HKCU\\" + key + L" as " + TypeName(user.type) + L": WER needs REG_DWORD",
                        L"rewrite it as REG_DWORD 0");
    line.value_type = TypeName(user.type);
    AddRegAdd(line, place, key, facts.dll, kDword, L"0", false);
    return line;
  }
  if (user.present && !entries.user_honoured) {
    // Separates a harmless leftover from a module that is not called: with a per-machine entry the
    // line warns and offers to delete the value, without one it fails and offers the per-machine
    // registration.
    const bool machine = entries.machine_present > 0;
    Finding line =
        Line(Check::kRegistrationUser, machine ? Status::kWarn : Status::kFail,
             L"listed under HKCU, which only counts from Windows 10 build 19041 (version 2004) on; this is " +
                 build_text + L": WER does not read the per-user list here",
             machine ? L"nothing to add: the per-machine entry serves; the per-user one can go"
                     : L"register per machine on this Windows, from an elevated prompt");
    line.value_type = L"REG_DWORD";
    if (machine) {
      AddRegDelete(line, place, key, facts.dll, false);
    } else {
      AddRegisterFix(line, facts, entries, false);
    }
    return line;
  }
  if (user.present) {
    Finding line =
        Line(Check::kRegistrationUser, Status::kOk, L"listed under HKCU as REG_DWORD; " + build_text + L" reads it");
    line.value_type = L"REG_DWORD";
    return line;
  }
  // Has to come before the branches for an absent entry, or a list that could not be read would
  // pass for an empty one. It warns even when a per-machine entry exists.
  if (facts.user.unread != ERROR_SUCCESS) {
    Finding line =
        Line(Check::kRegistrationUser, Status::kWarn,
             L"HKCU\\" + key + L" could not be read (" + Win32ErrorText(static_cast<DWORD>(facts.user.unread)) +
                 L"): whether it lists the module is not known",
             L"run the doctor again as the user whose crashes it is about");
    line.error = static_cast<DWORD>(facts.user.unread);
    return line;
  }
  if (entries.machine_present > 0)
    return Line(Check::kRegistrationUser, Status::kOk, L"not listed under HKCU; the per-machine entry serves");
  Finding line = Line(Check::kRegistrationUser, Status::kFail,
                      L"not listed under HKCU\\" + key + L" either: WER never calls the module",
                      L"register it per machine (see registration.machine), or for this user only on build 19041 or "
                      L"later");
  // Offers the per-user command, while MachineLine offers the per-machine ones for the same state,
  // so the reader can choose between the two lines.
  AddRegisterFix(line, facts, entries, true);
  line.cause = L"not registered";
  return line;
}

// The other entries, sorted by what they are.
struct Others {
  std::vector<std::wstring> listed;  // what each is, for the finding
  // Runs parallel to gone: gone_lists[i] is the list that holds gone[i], so both must grow
  // together. Other spellings of the judged module's path go here too, although that file may
  // exist. live_lists and live are paired the same way.
  std::vector<const ModuleList*> gone_lists;
  std::vector<std::wstring> gone;  // files that do not exist: their entries can go
  std::vector<const ModuleList*> live_lists;
  std::vector<std::wstring> live;  // other copies that exist
  bool unopened = false;           // imported settings: files not opened
};

// Adds one list's entries to others, so it can be called for each list in turn. The first test
// that fits decides. A file that exists and is no copy of the module matches none of them and is
// left out of the report.
void Sort(const ModuleList& list, const std::wstring& dll, Others& others) {
  for (const ListedValue& value : list.values) {
    if (EqualsIgnoringAsciiCase(value.name, dll)) continue;
    const std::wstring where = value.name + L" under " + list.place.name;
    if (!value.file_checked) {
      others.listed.push_back(where + L" (not opened: imported settings)");
      // Tested before the path and existence checks, so an entry whose file was not looked at gets
      // a text but no delete command.
      others.unopened = true;
    } else if (SamePath(value.name, dll)) {
      // The module's own file, spelled otherwise: WER does not take it for
      // the path the suite's programs register, and it is no other copy.
      others.listed.push_back(where +
                              L" (this module's own file, spelled otherwise than the path the suite "
                              L"registers)");
      others.gone_lists.push_back(&list);
      others.gone.push_back(value.name);
    } else if (!value.file_exists) {
      others.listed.push_back(where + L" (does not exist)");
      others.gone_lists.push_back(&list);
      others.gone.push_back(value.name);
    } else if (value.is_module_copy) {
      others.listed.push_back(where + L" (another copy of lumorawer.dll, version " +
                              (value.version.empty() ? std::wstring(L"unknown") : value.version) + L", which exists)");
      others.live_lists.push_back(&list);
      others.live.push_back(value.name);
    }
  }
}

// Other entries: an older installation, another spelling, or a copy
// elsewhere. The module claims a crash by the program's image name and the
// installer's mutex, not by installation, so whichever registered copy WER
// calls first takes the crash and starts its own reporter.
Finding StaleLine(const RegistrationFacts& facts) {
  Others others;
  for (const ModuleList& list : facts.machine) Sort(list, facts.dll, others);
  Sort(facts.user, facts.dll, others);
  if (others.listed.empty())
    return Line(Check::kRegistrationStale, Status::kOk, L"no entry names a missing file or another copy");
  // Each kind of entry adds its own sentence. Every text in listed comes with unopened, gone or
  // live, so the advice is not empty here.
  std::vector<std::wstring> advice;
  if (others.unopened)
    advice.push_back(L"on the machine the settings come from, delete a value only where its file does not exist");
  if (!others.gone.empty())
    advice.push_back(L"delete the values of files that do not exist or that misspell this module's path");
  if (!others.live.empty()) {
    advice.push_back(
        L"another registered copy that exists takes a suite crash whenever WER calls it first (the module claims "
        L"by image name and installer mutex, not by installation) and starts its own reporter: delete its entry "
        L"unless that copy's installation is the one in use");
  }
  Finding line = Line(Check::kRegistrationStale, Status::kWarn, L"other entries: " + Joined(others.listed, L"; "),
                      Joined(advice, L"; "));
  // One delete command per entry, each aimed at the list it was found in: a path listed in both
  // views is deleted twice, once in each.
  for (size_t i = 0; i < others.gone.size(); ++i)
    AddRegDelete(line, others.gone_lists[i]->place, suite::kWerModulesKey, others.gone[i], true);
  for (size_t i = 0; i < others.live.size(); ++i)
    AddRegDelete(line, others.live_lists[i]->place, suite::kWerModulesKey, others.live[i], true);
  return line;
}

}  // namespace

// Works on the text alone and opens nothing, so it also suits paths from imported settings.
// Relative parts, short names and links stay as they are, and only the letters A to Z are folded.
std::wstring NormalisedPath(const std::wstring& path) {
  std::wstring text = path;
  for (wchar_t& c : text) {
    // Slashes and case are settled before the prefix tests, which can then compare with one
    // lower-case, backslashed form.
    if (c == L'/') c = L'\\';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  // The longer prefix goes first: \\?\UNC\server\share becomes \\server\share, whereas the
  // four-character rule below would leave unc\server\share, which equals no ordinary spelling.
  if (text.compare(0, 8, L"\\\\?\\unc\\") == 0) {
    text = L"\\\\" + text.substr(8);
  } else if (text.compare(0, 4, L"\\\\?\\") == 0 || text.compare(0, 4, L"\\\\.\\") == 0) {
    text = text.substr(4);
  }
  return text;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return NormalisedPath(a) == NormalisedPath(b); }

Findings JudgeRegistration(const RegistrationFacts& facts) {
  const Entries entries = EntriesOf(facts);
  Finding machine = MachineLine(facts, entries);
  // Set here for both lines, whichever branch built them. The stale line gets no path, since it is
  // about other entries than this one.
  machine.path = facts.dll;
  Finding user = UserLine(facts, entries);
  user.path = facts.dll;
  return {machine, user, StaleLine(facts)};
}

}  // namespace lumora::doctor
