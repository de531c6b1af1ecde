/*
 * Examines this machine, or settings imported from another, for what would keep Windows Error
 * Reporting from calling the module, writing a dump or starting the reporter, and returns each
 * answer as a Finding. ContextFor comes first, then ChooseModule, which picks the DLL path that
 * later checks take and may mark it in the shared Context as text that is not to be opened.
 * Registry checks go through OpenEach, which folds two views of one key into one place, and
 * RegCommand turns such a place into a command to paste. The registry and the service are only
 * read; the one file created here is a probe that is deleted on close.
 */
#include <windows.h>

#include "doctor/checks.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlwapi.h>
#include <winsvc.h>

#include <cstring>
#include <cwchar>

#include "callbacks/crash_ownership.h"
#include "common/own_module.h"
#include "common/proc_address.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/temp_directory.h"
#include "common/text.h"
#include "doctor/pe_file.h"
#include "doctor/work_folder.h"
#include "doctor/writers.h"
#include "dump/dbghelp_choice.h"
#include "dump/dump_policy.h"
#include "host_play/output_line.h"
#include "host_play/wer_host_play.h"
#include "install/file_version.h"
#include "install/installation_root.h"
#include "install/per_user_trust.h"
#include "lumora/wer_suite.h"
#include "dump/minidump_writer.h"
#include "reporter/reporter_location.h"

namespace lumora::doctor {

namespace {

constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
constexpr wchar_t kWerPolicyKey[] = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";
constexpr wchar_t kModuleFile[] = L"lumorawer.dll";

// With no separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes back
// whole. A path that ends in a separator gives an empty name.
std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring DirectoryOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  // The separator itself is dropped: C:\Suite\lumora6\lumorawer.dll gives C:\Suite\lumora6. A bare
  // name gives an empty string.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool Exists(const std::wstring& path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so it must be ruled
  // out first. The result is false for a missing path and for a file alike.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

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
      // A type outside the list still gets a printable name: 8 becomes "type 8".
      return L"type " + std::to_wstring(type);
  }
}

std::wstring ThisProgramsDirectory() { return SplitAtLastBackslash(GetRunningProgramPath()).directory; }

// One place a key is read: a hive and a registry view, and how `reg.exe`
// names both.
struct Place {
  HKEY root;
  // Combined with the access mask when the key is opened; 0 leaves the choice of view to the
  // process's own bitness.
  REGSAM view;
  std::wstring name;  // "HKLM (32-bit view)"
  std::wstring hive;  // "HKLM", as reg.exe spells it
  std::wstring flag;  // " /reg:32", or empty where there is one registry
};

// The 32-bit view stands first, and DirectoryLine relies on that when it takes front(). With one
// registry the view is 0 and the flag is empty, so commands carry no /reg switch.
std::vector<Place> MachinePlaces(const Context& context) {
  if (!context.two_views) return {{HKEY_LOCAL_MACHINE, 0, L"HKLM", L"HKLM", L""}};
  return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"HKLM (32-bit view)", L"HKLM", L" /reg:32"},
          {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"HKLM (64-bit view)", L"HKLM", L" /reg:64"}};
}

const Place kUser = {HKEY_CURRENT_USER, 0, L"HKCU", L"HKCU", L""};

// The kernel's name of an open key: two views that lead to one key (a
// registry redirected under HKCU, a key that WOW64 shares) give one name.
std::wstring KeyIdentity(HKEY key) {
  // ntdll's own export, which no SDK header declares: the type is spelled here.
  using NtQueryKeyFunction = LONG NTAPI(HANDLE, int, PVOID, ULONG, PULONG);
  // Looked up once and kept for later calls. Where the export is not found the identity is empty,
  // and OpenEach then merges nothing.
  static auto* query = ProcAddress<NtQueryKeyFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryKey");
  if (query == nullptr) return {};
  // The call fills in a ULONG byte count followed by the name without a terminating NUL, hence the
  // alignment.
  alignas(ULONG) BYTE buffer[2048] = {};
  ULONG size = 0;
  constexpr int kKeyNameInformation = 3;
  // A nonzero status, a name too long for the buffer included, gives an empty identity. OpenEach
  // does not take that for a match, so a failure can list one key twice but cannot hide a place.
  if (query(key, kKeyNameInformation, buffer, sizeof(buffer) - sizeof(wchar_t), &size) != 0) return {};
  ULONG length = 0;
  std::memcpy(&length, buffer, sizeof(length));
  // The count is in bytes: 40 bytes make a string of 20 characters, which starts right behind the
  // ULONG.
  return std::wstring(reinterpret_cast<const wchar_t*>(buffer + sizeof(ULONG)), length / sizeof(wchar_t));
}

struct OpenedPlace {
  Place place;
  ScopedRegKey key;             // empty where the key does not open
  LONG status = ERROR_SUCCESS;  // of the open
};

// `sub_key` in each of `places`; a place whose key is the same key as an
// earlier one's is left out, and the earlier one then names no view.
std::vector<OpenedPlace> OpenEach(const std::vector<Place>& places, const std::wstring& sub_key) {
  // The two vectors grow together, so index i means the same place in both; a skipped duplicate is
  // added to neither.
  std::vector<OpenedPlace> opened;
  std::vector<std::wstring> identities;
  for (const Place& place : places) {
    OpenedPlace one{place, {}};
    // A place that does not open is still kept with its status, so that a caller can tell a
    // missing key from one that could not be read.
    one.status = ::RegOpenKeyExW(place.root, sub_key.c_str(), 0, KEY_READ | place.view, one.key.put());
    const std::wstring identity = one.key ? KeyIdentity(one.key.get()) : std::wstring();
    bool same = false;
    for (size_t i = 0; i < identities.size(); ++i) {
      if (!identity.empty() && EqualsIgnoringAsciiCase(identities[i], identity)) {
        same = true;
        // Example: the first place is "HKLM (32-bit view)" with the flag " /reg:32". If the 64-bit
        // view turns out to be the same key, the first becomes plain "HKLM" without a flag and the
        // second is dropped.
        opened[i].place.name = opened[i].place.hive;
        opened[i].place.flag.clear();
      }
    }
    // The first place has nothing to match and is kept whatever happens, so a non-empty list of
    // places gives a non-empty result. CheckRegistration calls front() on that ground.
    if (same) continue;
    identities.push_back(identity);
    opened.push_back(std::move(one));
  }
  return opened;
}

// One registry value as read. text and number keep their defaults unless the type fits them, so a
// caller must look at present and type before it gives a meaning to an empty text or a zero.
struct Value {
  bool present = false;
  DWORD type = REG_NONE;
  std::wstring text;  // REG_SZ / REG_EXPAND_SZ data up to its first NUL
  DWORD number = 0;   // REG_DWORD data
};

Value ReadValue(HKEY key, const std::wstring& name) {
  Value value;
  if (key == nullptr) return value;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return value;
  // The registry lets text be stored without its NUL; the extra zeroed character ends it in that
  // case. If the value grows or goes away between the two calls, the second one fails and the
  // value counts as absent.
  std::vector<BYTE> data(size + sizeof(wchar_t), 0);
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return value;
  value.present = true;
  value.type = type;
  // A REG_DWORD stored with fewer than four bytes leaves number at 0.
  if (type == REG_DWORD && size >= sizeof(DWORD)) std::memcpy(&value.number, data.data(), sizeof(DWORD));
  if (type == REG_SZ || type == REG_EXPAND_SZ)
    value.text = TextUpToNul(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
  return value;
}

// Every value name of an open key, with its type. `failure` (when given)
// receives the error that ended the list early, ERROR_SUCCESS when it was
// read to its end.
std::vector<std::pair<std::wstring, DWORD>> ValueNames(HKEY key, LONG* failure = nullptr) {
  std::vector<std::pair<std::wstring, DWORD>> values;
  if (failure != nullptr) *failure = ERROR_SUCCESS;
  // A key that did not open gives an empty list and ERROR_SUCCESS. The reason is in
  // OpenedPlace::status, which a caller has to look at as well.
  if (key == nullptr) return values;
  for (DWORD index = 0;; ++index) {
    // The longest value name the registry allows has 16383 characters, so this holds it together
    // with its NUL.
    wchar_t name[16384] = {};
    // This is both input and output: the call replaces the capacity with the length of the name.
    // It is set afresh on each round, or a short name would leave too little room for the next.
    DWORD name_size = 16384;
    DWORD type = 0;
    const LONG status = ::RegEnumValueW(key, index, name, &name_size, nullptr, &type, nullptr, nullptr);
    // An entry that does not fit is passed over and does not end the list; the loop still moves on
    // to the next index.
    if (status == ERROR_MORE_DATA) continue;
    // ERROR_NO_MORE_ITEMS is the normal end. Another error ends the list too, but is handed out so
    // that a partial list is not taken for a whole one.
    if (status != ERROR_SUCCESS && status != ERROR_NO_MORE_ITEMS && failure != nullptr) *failure = status;
    if (status != ERROR_SUCCESS) break;
    values.emplace_back(std::wstring(name, name_size), type);
  }
  return values;
}

// `reg <verb> "<hive>\<key>" /v "<name>" <rest> /f /reg:NN`, ready to paste;
// a name no command line can carry (quotes, control characters) is sent to
// regedit instead.
std::wstring RegCommand(const wchar_t* verb, const Place& place, const std::wstring& key, const std::wstring& name,
                        const std::wstring& rest = {}) {
  for (const wchar_t c : name) {
    if (c < 0x20 || c == L'"') return L"open " + place.hive + L"\\" + key + L" in regedit and fix the value there";
  }
  // A backslash before the closing quote would escape it.
  std::wstring quoted = name;
  if (!quoted.empty() && quoted.back() == L'\\') quoted += L'\\';
  // Example: the verb delete, kUser and the name Disabled give reg delete "HKCU\<key>" /v
  // "Disabled" /f. A non-empty rest goes in before /f, and the flag comes last because it brings
  // its own leading blank.
  return std::wstring(L"reg ") + verb + L" \"" + place.hive + L"\\" + key + L"\" /v \"" + quoted + L"\"" +
         (rest.empty() ? L"" : L" " + rest) + L" /f" + place.flag;
}

std::wstring Joined(const std::vector<std::wstring>& parts, const wchar_t* separator) {
  std::wstring text;
  // An empty list gives an empty string. Commands are joined with " && ", so that cmd runs each
  // one only after the one before it succeeded.
  for (const std::wstring& part : parts) text += (text.empty() ? L"" : separator) + part;
  return text;
}

using ScopedServiceHandle = ScopedResource<NullIsInvalid<SC_HANDLE, ::CloseServiceHandle>>;
using ScopedLocalMemory = ScopedResource<NullIsInvalid<HLOCAL, ::LocalFree>>;

// Rounded down to whole megabytes: 1572864 bytes print as 1 MB, and less than 1048576 bytes as 0
// MB.
std::wstring Megabytes(ULONGLONG bytes) { return std::to_wstring(bytes / (1024 * 1024)) + L" MB"; }

// Every lumorawer.dll named in a module list, each once, in reading order.
std::vector<std::wstring> RegisteredModules(const Context& context) {
  std::vector<Place> places = MachinePlaces(context);
  // HKCU goes last, so a per-machine entry stands ahead of a per-user one where ChooseModule takes
  // front().
  places.push_back(kUser);
  std::vector<std::wstring> names;
  for (const OpenedPlace& opened : OpenEach(places, suite::kWerModulesKey)) {
    for (const auto& [name, type] : ValueNames(opened.key.get())) {
      (void)type;
      if (!EqualsIgnoringAsciiCase(FileNameOf(name), kModuleFile)) continue;
      bool seen = false;
      // One path listed in both views or in both hives, in whatever ASCII letter case, is one
      // module.
      for (const std::wstring& known : names) seen = seen || EqualsIgnoringAsciiCase(known, name);
      if (!seen) names.push_back(name);
    }
  }
  return names;
}

// The installation directory WER's host would find, through the library's
// own search. Its executable is the system's WerFault.exe, so the candidates
// that look beside the running executable find nothing there.
std::wstring WerHostExecutable() {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  return TextUpToNul(system, MAX_PATH) + L"\\WerFault.exe";
}

InstallationDirectoryFinding InstallationInWerHost() { return FindInstallationDirectoryFor(WerHostExecutable(), true); }

}  // namespace

Context ContextFor(bool imported) {
  Context context;
  context.imported = imported;
  BOOL wow64 = FALSE;
  // Two views are used only for a 32-bit process on 64-bit Windows. Imported settings are read as
  // one registry, and so is a system on which IsWow64Process fails.
  context.two_views = !imported && ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
  return context;
}

DWORD WindowsBuildNumber() {
  RTL_OSVERSIONINFOW information = {};
  information.dwOSVersionInfoSize = sizeof(information);
  // RtlGetVersion reports the running system whatever the program's manifest says, where
  // GetVersionEx may report an older one. 0 stands for unknown, and CheckRegistration then does
  // not count per-user entries.
  return RtlGetVersion(&information) == 0 ? information.dwBuildNumber : 0;
}

// Picks one path in a fixed order. The --dll name wins; imported settings then give their first
// registered module, or else the copy beside this program. On this machine the order is a
// registered file that exists, the installation directory's copy, a registered path that is gone,
// and last the copy beside this program. dll_path and the context are outputs, and the finding
// tells which case applied.
Findings ChooseModule(Context& context, const std::wstring& named, std::wstring& dll_path) {
  const std::wstring beside = ThisProgramsDirectory() + L"\\" + kModuleFile;
  const std::vector<std::wstring> registered = RegisteredModules(context);
  if (!named.empty()) {
    dll_path = named;
    // The notes further down compare the named file with this machine's installation, which has no
    // bearing on imported settings, so they are left out.
    if (context.imported) return {Line(L"install.module", Status::kOk, named + L" (named with --dll)")};
    const InstallationDirectoryFinding installation = InstallationInWerHost();
    const std::wstring under =
        installation.directory.empty() ? std::wstring() : installation.directory + L"\\" + kModuleFile;
    std::wstring note;
    // The named copy is checked as asked; the note tells the reader that the installation holds a
    // different one.
    if (!under.empty() && Exists(under) && !EqualsIgnoringAsciiCase(named, under))
      note = L"; not the installation's own " + under;
    bool is_registered = false;
    for (const std::wstring& name : registered) is_registered = is_registered || EqualsIgnoringAsciiCase(name, named);
    // Without a registered module there is nothing WER would load instead, and front() needs a
    // list that is not empty.
    if (!is_registered && !registered.empty()) note += L"; WER would load the registered " + registered.front();
    Finding line = Line(L"install.module", Status::kOk, named + L" (named with --dll" + note + L")");
    line.path = named;
    return {line};
  }
  if (context.imported) {
    if (registered.empty()) {
      dll_path = beside;
      return {Line(L"install.module", Status::kOk,
                   L"the imported settings register no lumorawer.dll; this program's own " + beside + L" is checked")};
    }
    dll_path = registered.front();
    // From here on the path is only text: CheckModuleFile and CheckDumpPolicy look at this flag
    // and leave a file of that name on this machine alone.
    context.module_is_text = true;
    return {Line(L"install.module", Status::kOk,
                 registered.front() + L" (registered in the imported settings; a path there is not opened)")};
  }
  const InstallationDirectoryFinding installation = InstallationInWerHost();
  const std::wstring under =
      installation.directory.empty() ? std::wstring() : installation.directory + L"\\" + kModuleFile;
  // Registered paths whose file is gone are left out here. They get their turn further down, after
  // the installation directory's own copy.
  std::vector<std::wstring> present;
  for (const std::wstring& name : registered) {
    if (Exists(name)) present.push_back(name);
  }
  if (!present.empty()) {
    // The first existing entry is the default, and one in the installation directory replaces it.
    // With D:\Old\lumorawer.dll and C:\Suite\lumora6\lumorawer.dll both registered and
    // C:\Suite\lumora6 as the installation directory, the second is chosen and the first is named
    // as "also registered".
    dll_path = present.front();
    for (const std::wstring& name : present) {
      if (!under.empty() && EqualsIgnoringAsciiCase(name, under)) dll_path = name;
    }
    std::wstring others;
    for (const std::wstring& name : present) {
      if (!EqualsIgnoringAsciiCase(name, dll_path)) others += L"; also registered: " + name;
    }
    // True only when the installation's copy exists without being registered under that name;
    // otherwise the loop above would have chosen it.
    if (!under.empty() && Exists(under) && !EqualsIgnoringAsciiCase(dll_path, under)) {
      Finding line =
          Line(L"install.module", Status::kWarn,
               dll_path + L" is the registered module, but the installation directory " + installation.directory +
                   L" holds another lumorawer.dll: two installations are mixed" + others,
               L"reinstall the suite so that its registration names " + under + L", or check a given copy with --dll");
      line.path = dll_path;
      return {line};
    }
    Finding line =
        Line(L"install.module", Status::kOk,
             dll_path + L" (registered with WER" +
                 (EqualsIgnoringAsciiCase(dll_path, under) ? L", in the installation directory" : L"") + L")" + others);
    line.path = dll_path;
    return {line};
  }
  if (!under.empty() && Exists(under)) {
    // An unregistered copy is no reason for a warning on this line, since CheckRegistration
    // reports the missing entry.
    dll_path = under;
    return {Line(L"install.module", Status::kOk, under + L" (in the installation directory)")};
  }
  if (!registered.empty()) {
    // What WER would try to load, though it is gone: the module line then
    // says so, rather than judging a copy WER never loads.
    dll_path = registered.front();
    Finding line = Line(L"install.module", Status::kOk, dll_path + L" (registered with WER)");
    line.path = dll_path;
    return {line};
  }
  dll_path = beside;
  return {Line(L"install.module", Status::kOk,
               beside + L" (beside this program: no registered lumorawer.dll exists and the installation directory "
                        L"holds none)")};
}

Findings CheckModuleFile(const Context& context, const std::wstring& dll_path) {
  // The path belongs to the machine the settings come from, and a file of the same name here would
  // give an answer about the wrong copy.
  if (context.module_is_text) {
    return {Line(L"module", Status::kWarn, dll_path + L": not checked, the path comes from the imported settings",
                 L"run the doctor on the machine the settings come from, or check a copy here with --dll")};
  }
  const PeFacts facts = ReadPeFacts(dll_path);
  Finding line;
  // The tests go from coarse to fine, because each needs the one before: exports mean nothing in a
  // file that is not an image, and a damaged image is judged only once its kind is right. The
  // first problem found is the one reported.
  if (!facts.opened) {
    const bool absent = facts.read_error == ERROR_FILE_NOT_FOUND || facts.read_error == ERROR_PATH_NOT_FOUND;
    line = Line(L"module", Status::kFail, dll_path + (absent ? std::wstring(L" does not exist") : L" " + facts.problem),
                L"install the suite's lumorawer.dll there (reinstall the suite), or name a copy with --dll");
    line.error = facts.read_error;
  } else if (!facts.is_image) {
    line = Line(L"module", Status::kFail, dll_path + L" " + facts.problem + L": damaged",
                L"reinstall the suite: the file is not the suite's lumorawer.dll");
  } else if (!facts.is_dll) {
    line = Line(L"module", Status::kFail, dll_path + L" is a program, not a DLL",
                L"reinstall the suite: the file is not the suite's lumorawer.dll");
  } else if (!facts.IsPe32I386()) {
    // A 64-bit build of the DLL ends here, with its machine number in the text, before its exports
    // are looked at.
    line = Line(L"module", Status::kFail,
                dll_path + L" is not a 32-bit (PE32, i386) DLL: machine " + host_play::HexDword(facts.machine),
                L"install the suite's 32-bit lumorawer.dll: WER loads the module into a host of the crashed "
                L"process's bitness");
  } else if (facts.cut_short) {
    line = Line(L"module", Status::kFail,
                dll_path + L" is damaged: its sections run past the end of the file (" +
                    std::to_wstring(facts.file_size) + L" bytes), so it was cut short and does not load",
                L"damaged: reinstall the suite");
  } else {
    std::wstring missing;
    // The names are collected and not just counted, so that the line can say which callbacks are
    // absent.
    for (const char* name : host_play::kWerExports) {
      if (!facts.Exports(name)) missing += (missing.empty() ? L"" : L", ") + host_play::Widen(name);
    }
    const std::wstring version = GetFileVersionString(dll_path);
    // Missing exports may be a mere consequence of what the reader noted here, so this is reported
    // ahead of them.
    if (!facts.problem.empty()) {
      line = Line(L"module", Status::kFail, dll_path + L" " + facts.problem + L": damaged",
                  L"damaged: reinstall the suite");
    } else if (!missing.empty() || facts.exports.size() != 3) {
      // Exactly three exports are expected. A DLL with the three callbacks and one more fails as
      // well, as "exports 4 names" with no missing list.
      std::wstring what = dll_path + L" exports " + std::to_wstring(facts.exports.size()) + L" names";
      if (!missing.empty()) what += L"; missing: " + missing;
      line = Line(L"module", Status::kFail, what,
                  L"this is not the suite's lumorawer.dll (WER resolves the three callbacks by name): reinstall the "
                  L"suite");
    } else if (version.empty()) {
      line = Line(L"module", Status::kWarn,
                  dll_path + L": PE32 (i386) DLL with the three callbacks, but no version resource",
                  L"install a released build of the suite; support needs its version");
    } else {
      line = Line(L"module", Status::kOk,
                  dll_path + L": PE32 (i386) DLL, exports the three callbacks, version " + version);
    }
  }
  // Set after the whole chain, so that each outcome carries the path.
  line.path = dll_path;
  return {line};
}

// Returns registration.machine, registration.user and registration.stale, in that order. The first
// two are judged together, since an entry that counts in one hive makes its absence from the other
// harmless. The module is looked for under the spelling in dll_path, letter case aside.
Findings CheckRegistration(const Context& context, const std::wstring& dll_path) {
  const std::wstring key = suite::kWerModulesKey;
  const std::vector<OpenedPlace> machine = OpenEach(MachinePlaces(context), key);
  const std::vector<OpenedPlace> user = OpenEach({kUser}, key);
  const DWORD build = WindowsBuildNumber();
  const bool user_honoured = build >= kFirstBuildWithPerUserModules;
  const std::wstring add_rest = L"/t REG_DWORD /d 0";

  struct Listing {
    // Points into the vectors machine and user above, which are const and outlive each Listing.
    const Place* place;
    bool present;
    DWORD type;
    LONG unread;  // why the list could not be read whole; ERROR_SUCCESS when it was
  };
  auto listing_in = [&](const OpenedPlace& opened) {
    Listing listing{&opened.place, false, REG_NONE, ERROR_SUCCESS};
    LONG failure = ERROR_SUCCESS;
    for (const auto& [name, type] : ValueNames(opened.key.get(), &failure)) {
      if (EqualsIgnoringAsciiCase(name, dll_path)) listing = Listing{&opened.place, true, type, ERROR_SUCCESS};
    }
    // A key that is not there lists nothing; one that would not open or
    // list is not known to list nothing.
    listing.unread = opened.status != ERROR_SUCCESS && opened.status != ERROR_FILE_NOT_FOUND ? opened.status : failure;
    return listing;
  };
  std::vector<Listing> in_machine;
  for (const OpenedPlace& opened : machine) in_machine.push_back(listing_in(opened));
  const Listing in_user = listing_in(user.front());

  size_t machine_present = 0;
  // The first machine entry of a wrong type. It points into in_machine, so nothing may be added to
  // that vector once this is set.
  const Listing* machine_wrong = nullptr;
  for (const Listing& listing : in_machine) {
    if (listing.present) ++machine_present;
    if (listing.present && listing.type != REG_DWORD && machine_wrong == nullptr) machine_wrong = &listing;
  }
  const bool user_good = in_user.present && in_user.type == REG_DWORD && user_honoured;
  // One command for each view that needs work, whether the entry is missing or has the wrong type,
  // since reg add with /f covers both. If the 32-bit view is right and the 64-bit one lacks the
  // entry, this holds a single command that ends in /reg:64.
  std::vector<std::wstring> add_machine;
  for (const Listing& listing : in_machine) {
    if (!listing.present || listing.type != REG_DWORD)
      add_machine.push_back(RegCommand(L"add", *listing.place, key, dll_path, add_rest));
  }
  Findings findings;

  // Per machine.
  Finding line;
  // The wrong type has to be tested before the counts, because machine_present includes such an
  // entry. Tested later, it could be reported as a correct REG_DWORD.
  if (machine_wrong != nullptr) {
    line = Line(L"registration.machine", Status::kFail,
                L"listed under " + machine_wrong->place->name + L"\\" + key + L" as " + TypeName(machine_wrong->type) +
                    L": WER needs REG_DWORD",
                L"rewrite it as REG_DWORD 0 from an elevated prompt: " + Joined(add_machine, L" && "));
    line.value_type = TypeName(machine_wrong->type);
  } else if (machine_present == in_machine.size()) {
    std::wstring where;
    for (const Listing& listing : in_machine) where += (where.empty() ? L"" : L" and ") + listing.place->name;
    line = Line(L"registration.machine", Status::kOk, L"listed under " + where + L" as REG_DWORD");
    line.value_type = L"REG_DWORD";
  } else if (machine_present > 0) {
    std::wstring have;
    std::wstring lack;
    // There are two places and exactly one of them has the entry: with a single place the count is
    // either the full size, handled above, or 0. So have and lack each receive one name.
    for (const Listing& listing : in_machine) (listing.present ? have : lack) = listing.place->name;
    line = Line(L"registration.machine", Status::kWarn,
                L"listed under " + have + L" only, not under " + lack +
                    L": a 32-bit installer writes one view, and the guide writes both",
                L"add it to the other view from an elevated prompt: " + Joined(add_machine, L" && "));
    line.value_type = L"REG_DWORD";
  } else if (in_user.present) {
    // Absent here is a fault of its own only when nothing is listed per user
    // either; a per-user entry that does not count says so below.
    line = Line(L"registration.machine", Status::kOk,
                user_good ? L"not listed under HKLM; the per-user entry serves" : L"not listed under HKLM\\" + key);
  } else {
    line = Line(L"registration.machine", Status::kFail, L"not listed under HKLM\\" + key,
                L"register it from an elevated prompt: " + Joined(add_machine, L" && "));
    line.cause = L"not registered";
  }
  line.path = dll_path;
  findings.push_back(line);

  // Per user.
  const std::wstring build_text = build == 0 ? L"an unknown build" : L"build " + std::to_wstring(build);
  // The order matters here too. A wrong type comes first, then whether this build reads HKCU at
  // all, and a list that could not be read is dealt with before the text may say that nothing is
  // listed.
  if (in_user.present && in_user.type != REG_DWORD) {
    line = Line(L"registration.user", Status::kFail,
                L"listed under HKCU\\" + key + L" as " + TypeName(in_user.type) + L": WER needs REG_DWORD",
                L"rewrite it as REG_DWORD 0: " + RegCommand(L"add", kUser, key, dll_path, add_rest));
    line.value_type = TypeName(in_user.type);
  } else if (in_user.present && !user_honoured) {
    line = Line(L"registration.user", Status::kFail,
                L"listed under HKCU, which only counts from Windows 10 build 19041 (version 2004) on; this is " +
                    build_text + L": WER does not read the per-user list here",
                machine_present > 0 ? L"nothing to add: the per-machine entry serves; the per-user one can go: " +
                                          RegCommand(L"delete", kUser, key, dll_path)
                                    : L"register per machine on this Windows, from an elevated prompt: " +
                                          Joined(add_machine, L" && "));
    // Made as a Fail and eased to a Warn where HKLM lists the module: WER finds it there, and the
    // per-user entry is merely useless.
    if (machine_present > 0) line.status = Status::kWarn;
    line.value_type = L"REG_DWORD";
  } else if (in_user.present) {
    line = Line(L"registration.user", Status::kOk, L"listed under HKCU as REG_DWORD; " + build_text + L" reads it");
    line.value_type = L"REG_DWORD";
  } else if (in_user.unread != ERROR_SUCCESS) {
    line = Line(L"registration.user", Status::kWarn,
                L"HKCU\\" + key + L" could not be read (" + Win32ErrorText(static_cast<DWORD>(in_user.unread)) +
                    L"): whether it lists the module is not known",
                L"run the doctor again as the user whose crashes it is about");
    line.error = static_cast<DWORD>(in_user.unread);
  } else if (machine_present > 0) {
    line = Line(L"registration.user", Status::kOk, L"not listed under HKCU; the per-machine entry serves");
  } else {
    line = Line(L"registration.user", Status::kFail,
                L"not listed under HKCU\\" + key + L" either: WER never calls the module",
                L"register it per machine (see registration.machine), or for this user only on build 19041 or "
                L"later: " +
                    RegCommand(L"add", kUser, key, dll_path, add_rest));
    // On this branch registration.machine has failed too, with the same cause: both lines describe
    // one missing registration.
    line.cause = L"not registered";
  }
  line.path = dll_path;
  findings.push_back(line);

  // Other entries: an older installation, or a copy elsewhere. A file that
  // exists is never called stale: its installation may still use it.
  std::vector<std::wstring> missing;
  std::vector<std::wstring> deletes;
  std::vector<std::wstring> copies;
  std::vector<const OpenedPlace*> every;
  // Pointers avoid copying the opened keys, which each have a single owner; the three lists are
  // then read again, this time for entries other than dll_path.
  for (const OpenedPlace& opened : machine) every.push_back(&opened);
  every.push_back(&user.front());
  for (const OpenedPlace* opened : every) {
    for (const auto& [name, type] : ValueNames(opened->key.get())) {
      (void)type;
      if (EqualsIgnoringAsciiCase(name, dll_path)) continue;
      // Whether a file exists on another machine cannot be tested here, so the entry is listed
      // without a delete command.
      if (context.imported) {
        missing.push_back(name + L" under " + opened->place.name + L" (not opened: imported settings)");
        continue;
      }
      // A missing file gets a delete command whatever its name. An existing file is mentioned only
      // if it is called lumorawer.dll, so other modules registered with WER are left out of the
      // report.
      if (!Exists(name)) {
        missing.push_back(name + L" under " + opened->place.name + L" (does not exist)");
        deletes.push_back(RegCommand(L"delete", opened->place, key, name));
      } else if (EqualsIgnoringAsciiCase(FileNameOf(name), kModuleFile)) {
        const std::wstring version = GetFileVersionString(name);
        copies.push_back(name + L" under " + opened->place.name + L" (another copy of lumorawer.dll, version " +
                         (version.empty() ? std::wstring(L"unknown") : version) + L", which exists)");
      }
    }
  }
  if (missing.empty() && copies.empty()) {
    findings.push_back(Line(L"registration.stale", Status::kOk, L"no entry names a missing file or another copy"));
  } else {
    std::vector<std::wstring> advice;
    if (context.imported) {
      advice.push_back(L"on the machine the settings come from, delete a value only where its file does not exist");
    }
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
    findings.push_back(
        Line(L"registration.stale", Status::kWarn, L"other entries: " + Joined(all, L"; "), Joined(advice, L"; ")));
  }
  return findings;
}

// Reports wer.disabled, wer.excluded and wer.service, in that order. The registry answers are
// added before the service manager is asked, so they are kept when the service part has to return
// early.
Findings CheckWerItself(const Context& context) {
  Findings findings;
  std::vector<std::wstring> disabled;
  std::vector<std::wstring> enable;
  std::vector<std::wstring> excluded;
  std::vector<std::wstring> include;
  for (const wchar_t* key : {kWerKey, kWerPolicyKey}) {
    // This compares pointers and not text, which works because the loop runs over the two arrays
    // themselves.
    const bool policy = key == kWerPolicyKey;
    std::vector<Place> places = MachinePlaces(context);
    places.push_back(kUser);
    for (const OpenedPlace& opened : OpenEach(places, key)) {
      const std::wstring where = opened.place.name + L"\\" + key;
      const Value value = ReadValue(opened.key.get(), L"Disabled");
      // One nonzero REG_DWORD in any of the places is enough for a Fail. A value of 0 or of
      // another type is passed over.
      if (value.present && value.type == REG_DWORD && value.number != 0) {
        disabled.push_back(where + L"\\Disabled = " + std::to_wstring(value.number));
        // Group Policy can write its value back after a delete, so the advice names the
        // administrator before it gives the command. An ordinary value is set to 0 instead.
        enable.push_back(policy ? L"a policy value, set by Group Policy: ask the machine's administrator, or " +
                                      RegCommand(L"delete", opened.place, key, L"Disabled")
                                : RegCommand(L"add", opened.place, key, L"Disabled", L"/t REG_DWORD /d 0"));
      }
    }
    // OpenEach compares the identity of the subkey itself, so its views are folded independently
    // of what was found for the parent key.
    for (const OpenedPlace& opened : OpenEach(places, std::wstring(key) + L"\\ExcludedApplications")) {
      for (const auto& [name, type] : ValueNames(opened.key.get())) {
        (void)type;
        for (const wchar_t* image : SuiteImageNames) {
          if (!EqualsIgnoringAsciiCase(name, image)) continue;
          excluded.push_back(name + L" under " + opened.place.name + L"\\" + key + L"\\ExcludedApplications");
          include.push_back(RegCommand(L"delete", opened.place, std::wstring(key) + L"\\ExcludedApplications", name));
        }
      }
    }
  }
  findings.push_back(disabled.empty()
                         ? Line(L"wer.disabled", Status::kOk, L"no Disabled value is set")
                         : Line(L"wer.disabled", Status::kFail, L"WER is switched off: " + Joined(disabled, L"; "),
                                L"switch it on again: " + Joined(enable, L" && ")));
  findings.push_back(
      excluded.empty()
          ? Line(L"wer.excluded", Status::kOk, L"none of the suite's images is excluded")
          : Line(L"wer.excluded", Status::kFail, L"excluded from WER: " + Joined(excluded, L"; "),
                 L"WER does not report crashes of an excluded image; delete the values: " + Joined(include, L" && ")));

  // Query access only: the doctor must run without administrator rights.
  const std::wstring look = L"look at the Windows Error Reporting Service in services.msc";
  const ScopedServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    // Taken at once, before the calls that build the text can change the thread's last error.
    const DWORD error = ::GetLastError();
    Finding line = Line(
        L"wer.service", Status::kWarn,
        L"the service manager cannot be asked (" + Win32ErrorText(error) + L"): the WerSvc service was not checked",
        look);
    line.error = error;
    findings.push_back(line);
    return findings;
  }
  const ScopedServiceHandle service(::OpenServiceW(manager.get(), L"WerSvc", SERVICE_QUERY_CONFIG));
  if (!service) {
    const DWORD error = ::GetLastError();
    // A system without the service is worded apart from one that refuses access. Both are a Warn,
    // because neither shows that the service is disabled.
    Finding line = Line(L"wer.service", Status::kWarn,
                        error == ERROR_SERVICE_DOES_NOT_EXIST
                            ? std::wstring(L"no WerSvc service on this system (as under an emulator): not checked")
                            : L"the WerSvc service cannot be opened (" + Win32ErrorText(error) + L"): not checked",
                        look);
    line.error = error;
    findings.push_back(line);
    return findings;
  }
  // This call never needs more than 8K bytes, so one fixed buffer spares a first call for the
  // size. The strings of the configuration lie in the same buffer, behind the structure.
  std::vector<unsigned char> config(8192);
  DWORD needed = 0;
  const BOOL queried = ::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                             static_cast<DWORD>(config.size()), &needed);
  // Has a meaning only when the query failed; it is saved here before another call can replace it.
  const DWORD error = ::GetLastError();
  if (!queried) {
    Finding line = Line(L"wer.service", Status::kWarn,
                        L"the WerSvc configuration cannot be read (" + Win32ErrorText(error) + L"): not checked", look);
    line.error = error;
    findings.push_back(line);
  } else if (reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType == SERVICE_DISABLED) {
    // sc expects the blank after "start=". With demand the service runs when it is asked for and
    // not from each boot on.
    findings.push_back(Line(L"wer.service", Status::kFail, L"the WerSvc service is disabled",
                            L"from an elevated prompt: sc config WerSvc start= demand"));
  } else {
    // Whether the service is running at the moment is not looked at; only the start type
    // SERVICE_DISABLED counts against it.
    findings.push_back(Line(L"wer.service", Status::kOk, L"the WerSvc service is installed and not disabled"));
  }
  return findings;
}

namespace {

// The suggestion for InstallRoot: the folder that holds the checked DLL's
// lumora6, when it sits in one.
std::wstring RootHolding(const std::wstring& dll_path) {
  // Example: C:\Suite\lumora6\lumorawer.dll gives C:\Suite. A DLL in a folder of another name
  // gives an empty string, and DirectoryLine then describes the change in words instead of
  // offering a command.
  const std::wstring program = DirectoryOf(dll_path);
  return EqualsIgnoringAsciiCase(FileNameOf(program), L"lumora6") ? DirectoryOf(program) : std::wstring();
}

// What keeps a value from naming a folder as written: it is not text, or
// holds %-references, which the module does not expand. Empty otherwise.
// The value's type goes with the line.
std::wstring TextProblem(const std::wstring& where, DWORD type, const std::wstring& text, Finding& line) {
  // The finding is touched only where there is a problem, so a usable value leaves its value_type
  // as it was.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    line.value_type = TypeName(type);
    return where + L" is " + TypeName(type) + L", not text";
  }
  // Without a percent sign a REG_EXPAND_SZ reads the same expanded or not, and passes. A text such
  // as %ProgramFiles%\Suite does not.
  if (type == REG_EXPAND_SZ && text.find(L'%') != std::wstring::npos) {
    line.value_type = L"REG_EXPAND_SZ";
    return where + L" is a REG_EXPAND_SZ with " + text + L" unexpanded: the module reads it as written, not expanded";
  }
  return {};
}

Finding DirectoryLine(const Context& context, const std::wstring& dll_path, const InstallationDirectoryFinding& found) {
  const Place machine = MachinePlaces(context).front();  // the view the module reads first
  const std::wstring root = RootHolding(dll_path);
  // Made before the cases are told apart, because both warnings below end in this advice.
  const std::wstring set_root =
      root.empty() ? L"set InstallRoot under HKLM\\" + std::wstring(kSuiteKey) + L" to the folder that holds lumora6"
                   : L"point InstallRoot at the folder that holds lumora6, from an elevated prompt: " +
                         RegCommand(L"add", machine, kSuiteKey, L"InstallRoot", L"/t REG_SZ /d \"" + root + L"\"");
  if (!found.directory.empty()) {
    const std::wstring source = InstallationSourceName(found.source);
    // The search can name a directory that is not on the disk, so its answer is tested before it
    // is called Ok.
    if (IsFolder(found.directory)) {
      Finding line = Line(L"install.directory", Status::kOk, found.directory + L" (from " + source + L")");
      line.path = found.directory;
      return line;
    }
    // The setting names the parent and the module adds lumora6 to it. For C:\Suite\lumora6 the
    // line therefore speaks of C:\Suite, the text the reader will find in the registry.
    const std::wstring named = DirectoryOf(found.directory);
    Finding line = Line(L"install.directory", Status::kWarn,
                        source + L" names " + named +
                            (IsFolder(named) ? L", a folder without lumora6" : L", which is a file, not a folder") +
                            L": the module takes " + found.directory +
                            L", which does not exist; the dump is written with the system's dbghelp.dll",
                        set_root);
    line.path = named;
    return line;
  }
  // Why nothing was found. On this machine the module's own reads say it;
  // imported settings are only listed, in the order the module reads them
  // (the 32-bit view first), their paths never opened.
  std::wstring why;
  Finding line;
  if (!context.imported) {
    for (const InstallationSettingRead& read : found.reads) {
      const std::wstring where = InstallationSourceName(read.source);
      // An absent key or value is the usual case and adds nothing. If this holds for each read,
      // why stays empty and the line says that neither setting is set.
      if (!read.key_opened || read.status == ERROR_FILE_NOT_FOUND) continue;
      if (read.status == ERROR_MORE_DATA) {
        why += L" " + where + L" holds more than the " + std::to_wstring(MAX_PATH) +
               L" characters the module reads, so it counts as not set;";
      } else if (read.status != ERROR_SUCCESS) {
        // Past this branch the read has succeeded, so the tests that follow may rely on the type
        // and the text.
        why += L" " + where + L" cannot be read (" + Win32ErrorText(static_cast<DWORD>(read.status)) + L");";
      } else if (const std::wstring problem = TextProblem(where, read.type, read.text, line); !problem.empty()) {
        why += L" " + problem + L";";
      } else if (read.text.empty()) {
        why += L" " + where + L" is empty;";
      } else {
        why += L" " + where + L" names " + read.text + L", which does not exist;";
        // A later read overwrites an earlier one: with two paths that do not exist the text names
        // both, and the finding carries the last.
        line.path = read.text;
      }
    }
  } else {
    for (const wchar_t* setting : {L"InstallRoot", L"LocationRoot"}) {
      // The first letter tells the two names apart: InstallRoot is read from the suite's key and
      // LocationRoot from the uninstall key.
      const wchar_t* key = setting[0] == L'I' ? kSuiteKey : kUninstallKey;
      for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const ScopedRegKey opened = OpenKeyInEitherView(hive, key, KEY_READ, KEY_READ);
        const Value value = ReadValue(opened.get(), setting);
        // A key that did not open also ends here, since ReadValue reports a null key as an absent
        // value.
        if (!value.present) continue;
        const std::wstring where = std::wstring(setting) + (hive == HKEY_LOCAL_MACHINE ? L" in HKLM" : L" in HKCU");
        const std::wstring problem = TextProblem(where, value.type, value.text, line);
        why += L" " +
               (problem.empty() ? where + L" names " + value.text + L" (not opened: imported settings)" : problem) +
               L";";
      }
    }
  }
  if (why.empty()) {
    why = L"no installation directory: InstallRoot and LocationRoot are not set";
  } else {
    // Each piece starts with a blank and ends with a semicolon. The last semicolon goes because
    // the text that follows brings its own: " A; B;" becomes "no installation directory: A; B".
    why.pop_back();
    why = L"no installation directory:" + why;
  }
  // The facts gathered on the way (path, value type) go with the line.
  Finding made =
      Line(L"install.directory", Status::kWarn, why + L"; the dump is written with the system's dbghelp.dll", set_root);
  made.path = line.path;
  made.value_type = line.value_type;
  return made;
}

// Asks the module's own search which reporter it would name, then reads that file to see whether
// it could start. The result is a Fail for no path, for a file that cannot be opened and for a
// file of the wrong kind, and Ok otherwise.
Finding ReporterLine(const std::wstring& dll_path) {
  // The module's own answer for a module in that folder.
  const ReporterLocation found = FindCrashReporterFor(DirectoryOf(dll_path));
  const std::wstring& reporter = found.path;
  const std::wstring reinstall = L"reinstall the suite: dorederevoziva.exe belongs beside " + dll_path;
  Finding line;
  if (reporter.empty()) {
    std::wstring why = L"no reporter: " + found.beside + L" does not exist, and InstallRoot ";
    // The machine's InstallRoot explains the failure unless it was not read at all; the user's is
    // used then, whatever its state.
    const InstallRootFinding& root =
        found.machine_root.reading != InstallRootReading::kNotRead ? found.machine_root : found.user_root;
    why += InstallRootReadingText(root.reading);
    line = Line(L"install.reporter", Status::kFail, why + L": the module hands WER no line", reinstall);
    line.path = found.beside;
    if (root.type != REG_NONE) line.value_type = TypeName(root.type);
    return line;
  }
  // Empty for a reporter beside the module, so the line speaks of the source only when the search
  // had to go elsewhere.
  const std::wstring source =
      found.source == ReporterSource::kBesideModule
          ? std::wstring()
          : L" (" + std::wstring(ReporterSourceName(found.source)) + L": none beside " + dll_path + L")";
  // A path alone does not show that WER could start the program, so the file's headers are read
  // without running it.
  const PeFacts facts = ReadPeFacts(reporter);
  if (!facts.opened) {
    const bool absent = facts.read_error == ERROR_FILE_NOT_FOUND || facts.read_error == ERROR_PATH_NOT_FOUND;
    line = Line(L"install.reporter", Status::kFail,
                L"the module would name " + reporter + source +
                    (absent ? std::wstring(L", which does not exist") : L", which " + facts.problem) +
                    L": WER's start fails",
                reinstall);
    line.error = facts.read_error;
  } else if (!facts.is_image || facts.is_dll || !facts.IsPe32I386() || facts.cut_short) {
    // These are the tests of the condition above, in the same order, so only a file cut short is
    // left for the last case. A test added above needs a case here, or it would be described as a
    // cut file.
    const std::wstring what =
        !facts.is_image       ? facts.problem
        : facts.is_dll        ? std::wstring(L"is a DLL, not a program")
        : !facts.IsPe32I386() ? L"is not a 32-bit (PE32, i386) program: machine " + host_play::HexDword(facts.machine)
                              : std::wstring(L"is damaged: its sections run past the end of the file");
    line =
        Line(L"install.reporter", Status::kFail, reporter + source + L" " + what + L": WER's start fails", reinstall);
  } else {
    line = Line(L"install.reporter", Status::kOk, reporter + L" exists, a PE32 (i386) program" + source);
  }
  line.path = reporter;
  return line;
}

// What is wrong with a copy the module passed over, read from the file.
std::wstring FileFault(const std::wstring& path) {
  // Gives the rest of a sentence that starts with "the file", for instance "does not export
  // MiniDumpWriteDump", or an empty string when none of the tests finds anything. The copy is read
  // as data and not loaded, so none of its code runs.
  const PeFacts facts = ReadPeFacts(path);
  if (!facts.opened) return facts.problem;
  if (!facts.is_image) return facts.problem;
  if (!facts.is_dll || !facts.IsPe32I386()) return L"is not a 32-bit (PE32, i386) DLL";
  if (facts.cut_short) return L"is damaged: its sections run past the end of the file";
  // Comes last because the export list counts only once the file is known to be a whole 32-bit
  // DLL.
  if (!facts.Exports("MiniDumpWriteDump")) return L"does not export MiniDumpWriteDump";
  return {};
}

// Settles first whether the installation's dbghelp.dll may be loaded into this process. If not,
// the file is only read and the line is a Warn. Otherwise the writer's choice decides: a Fail when
// no copy serves, a Warn when the suite's existing copy was passed over for the system's, and Ok
// in the remaining cases.
Finding DbghelpLine(const std::wstring& werfault, const InstallationDirectoryFinding& found) {
  // Without an installation folder there is no copy to ask about, so the reason stays empty and
  // the choice goes ahead.
  const std::wstring unsafe =
      IsFolder(found.directory) ? WhyNotToRun(found.directory, found.directory + L"\\dbghelp.dll") : std::wstring();
  if (!unsafe.empty()) {
    // Only the file is read: what WER's host would load, without running it.
    const std::wstring copy = found.directory + L"\\dbghelp.dll";
    std::wstring file = L"there is none";
    if (Exists(copy)) {
      const std::wstring fault = FileFault(copy);
      file = fault.empty() ? L"the file exports MiniDumpWriteDump" : L"the file " + fault;
    }
    Finding line = Line(L"install.dbghelp", Status::kWarn,
                        copy + L" not loaded: " + unsafe +
                            L", and a DLL loaded from there would run with this doctor's rights (read from the "
                            L"file only: " +
                            file + L")",
                        L"let only Administrators and SYSTEM write the installation folder and its files (icacls \"" +
                            found.directory + L"\"), then run the doctor again");
    line.path = copy;
    // Returning here keeps such a folder from reaching ChooseDbgHelpFor below.
    return line;
  }
  // The writer's own choice, made as the writer makes it.
  const DbgHelpChoice choice = ChooseDbgHelpFor(werfault);
  std::wstring why = DescribeDbgHelpChoice(choice);
  // The error number with the system's own words for it.
  for (const DbgHelpCandidateFinding* candidate : {&choice.installation_copy, &choice.system_copy}) {
    if (candidate->error == ERROR_SUCCESS) continue;
    // Example: for error 126 the part "(error 126)" is replaced by the text Win32ErrorText gives
    // for 126. A description without that part stays as it is.
    const std::wstring bare = L"(error " + std::to_wstring(candidate->error) + L")";
    const size_t at = why.find(bare);
    if (at != std::wstring::npos) why.replace(at, bare.size(), L"(" + Win32ErrorText(candidate->error) + L")");
  }
  const DbgHelpCandidateFinding& suite_copy = choice.installation_copy;
  // Tells a copy that is there but unusable from one that is simply absent. A missing export shows
  // that the file was there; a failed load counts only if the error is not ERROR_MOD_NOT_FOUND and
  // the file exists.
  const bool suite_copy_exists = suite_copy.state == DbgHelpCandidate::kLacksExport ||
                                 (suite_copy.state == DbgHelpCandidate::kDoesNotLoad &&
                                  suite_copy.error != ERROR_MOD_NOT_FOUND && Exists(suite_copy.path));
  Finding line;
  if (choice.copy == DbgHelpCopy::kNone) {
    line = Line(L"install.dbghelp", Status::kFail, why,
                L"repair Windows (dbghelp.dll belongs to the system): sfc /scannow");
  } else if (choice.copy == DbgHelpCopy::kSystem && suite_copy_exists) {
    // The module says why it passed the copy over; what the file is, where
    // it only failed to load.
    const std::wstring fault =
        suite_copy.state == DbgHelpCandidate::kDoesNotLoad ? FileFault(suite_copy.path) : std::wstring();
    line =
        Line(L"install.dbghelp", Status::kWarn, why + (fault.empty() ? std::wstring() : L" (the file " + fault + L")"),
             L"reinstall the suite, or delete " + suite_copy.path + L" (the system's copy serves)");
    line.error = suite_copy.error;
  } else {
    // Also reached when the system's copy serves because the suite has none of its own, which
    // needs no repair.
    const std::wstring version = GetFileVersionString(choice.path);
    line = Line(L"install.dbghelp", Status::kOk,
                why + L", version " + (version.empty() ? std::wstring(L"unknown") : version));
  }
  // With no chosen path, the suite's candidate still gives the reader a file to look at.
  line.path = choice.path.empty() ? suite_copy.path : choice.path;
  return line;
}

}  // namespace

// Reports install.directory, install.writable, install.per-user, install.reporter and
// install.dbghelp, in that order. For imported settings there is no install.writable line, because
// no folder here belongs to them, and the last two lines say only that nothing was checked.
Findings CheckInstallation(const Context& context, const std::wstring& dll_path) {
  Findings findings;
  // Searched once and passed on, so that the directory, access and dbghelp lines all speak of the
  // same folder.
  const InstallationDirectoryFinding found =
      context.imported ? InstallationDirectoryFinding{} : InstallationInWerHost();
  if (context.imported) {
    findings.push_back(DirectoryLine(context, dll_path, {}));
  } else {
    findings.push_back(DirectoryLine(context, dll_path, found));
    // Whoever may write the installation folder chooses the dbghelp.dll the
    // module loads and the reporter it names.
    const std::wstring folder =
        found.directory.empty() || !IsFolder(found.directory) ? DirectoryOf(dll_path) : found.directory;
    DWORD error = 0;
    const std::vector<std::wstring> writers = NonAdministrativeWriters(folder, error);
    Finding line;
    // The error is tested before the list: after a failed read an empty list would look like a
    // folder that only administrators can write.
    if (error != ERROR_SUCCESS) {
      line = Line(L"install.writable", Status::kWarn,
                  L"the access list of " + folder + L" cannot be read (" + Win32ErrorText(error) + L")",
                  L"check with: icacls \"" + folder + L"\"");
      line.error = error;
    } else if (!writers.empty()) {
      line = Line(L"install.writable", Status::kWarn,
                  folder + L" can be written by " + Joined(writers, L", ") +
                      L", not only by administrators: they choose the dbghelp.dll and the reporter the module uses",
                  L"install the suite under Program Files, or let only Administrators and SYSTEM write the folder "
                  L"(icacls \"" +
                      folder + L"\")");
    } else {
      line = Line(L"install.writable", Status::kOk, folder + L" can be written by administrators only");
    }
    line.path = folder;
    findings.push_back(line);
  }

  // Per-user values that would choose code (InstallRoot, LocationRoot) are
  // ignored in a host with more rights than the user's desktop.
  // The module's decision, for a process with the doctor's token.
  const PerUserTrust trust = DecidePerUserTrust();
  std::vector<std::wstring> per_user;
  for (const wchar_t* setting : {L"InstallRoot", L"LocationRoot"}) {
    const wchar_t* key = setting[0] == L'I' ? kSuiteKey : kUninstallKey;
    const ScopedRegKey opened = OpenKeyInEitherView(HKEY_CURRENT_USER, key, KEY_READ, KEY_READ);
    // Presence is enough, whatever the type or text, since the question is only which values would
    // be ignored.
    if (ReadValue(opened.get(), setting).present) per_user.push_back(setting);
  }
  // Where per-user values count there is nothing to warn of. Where they do not, the line is a Warn
  // only if such a value is set and therefore has no effect.
  if (trust == PerUserTrust::kTrusted) {
    findings.push_back(Line(L"install.per-user", Status::kOk, PerUserTrustReason(trust)));
  } else if (per_user.empty()) {
    findings.push_back(
        Line(L"install.per-user", Status::kOk,
             std::wstring(PerUserTrustReason(trust)) + L"; no such value is set per user, so this changes nothing"));
  } else {
    findings.push_back(Line(L"install.per-user", Status::kWarn,
                            std::wstring(PerUserTrustReason(trust)) + L"; so " + Joined(per_user, L" and ") +
                                L" under HKCU\\" + kSuiteKey + L" are ignored and HKLM's count",
                            L"record the installation under HKLM (the elevated installer does): " +
                                RegCommand(L"add", MachinePlaces(context).front(), kSuiteKey, L"InstallRoot",
                                           L"/t REG_SZ /d \"<the folder that holds lumora6>\"")));
  }
  if (context.imported) {
    findings.push_back(Line(
        L"install.reporter", Status::kOk,
        L"not checked: " + DirectoryOf(dll_path) + L" comes from the imported settings (a path there is not opened)"));
    findings.push_back(Line(L"install.dbghelp", Status::kOk,
                            L"not checked: the installation directory comes from the imported settings"));
    return findings;
  }
  findings.push_back(ReporterLine(dll_path));
  findings.push_back(DbghelpLine(WerHostExecutable(), found));
  return findings;
}

namespace {

std::wstring PolicyText(const wchar_t* name, const PolicyValue& value) {
  switch (value.state) {
    case PolicyValue::State::kRead:
      // The quotes make an empty text visible, as in fulldump REG_SZ "".
      return std::wstring(name) + L" " + TypeName(value.type) + L" \"" + value.text + L"\"";
    case PolicyValue::State::kTooLong:
      return std::wstring(name) + L" " + TypeName(value.type) + L" longer than 1024 bytes (read as not set)";
    case PolicyValue::State::kUnreadable:
      return std::wstring(name) + L" unreadable (" + Win32ErrorText(static_cast<DWORD>(value.error)) +
             L"; read as not set)";
    default:
      return std::wstring(name) + L" not set";
  }
}

}  // namespace

// Reports dump.policy, then dump.temp, then dump.space when pid names a process. Without a usable
// temporary path the list ends early, because there is no drive whose free space could be
// compared.
Findings CheckDumpPolicy(const Context& context, const std::wstring& dll_path, DWORD pid) {
  Findings findings;
  // The module's own reading and decision, asked afresh for the DLL checked
  // (the photo viewer's override lies beside it); a path from imported
  // settings is not looked at.
  const DumpPolicy policy = ReadDumpPolicyFor(context.module_is_text ? std::wstring() : DirectoryOf(dll_path));
  // With the photo viewer beside the module its own fulldump decides, and the general value is
  // shown for information only.
  const PolicyValue& deciding = policy.photo_viewer ? policy.photo_viewer_full_dump : policy.full_dump;
  std::wstring text =
      PolicyText(L"fulldump", policy.full_dump) + L", " + PolicyText(L"refproportion", policy.ref_proportion);
  if (policy.photo_viewer)
    text += L", photo viewer beside the module: its own " + PolicyText(L"fulldump", policy.photo_viewer_full_dump) +
            L" decides";
  const DWORD first = FirstDumpType(policy.full, false);
  text += L": " + host_play::HexDword(first) + L" (" + DumpTypeName(first) + L")";
  // Full dumps have one type for all crashes. Otherwise a second type applies to a part of them: a
  // proportion of 3 adds "in 3 of 10 crashes" to the text.
  if (!policy.full) {
    const DWORD referenced = FirstDumpType(false, true);
    text += L", or " + host_play::HexDword(referenced) + L" (" + DumpTypeName(referenced) + L") in " +
            std::to_wstring(policy.proportion) + L" of 10 crashes";
  }
  // A value set for nothing: the module does not take it as written.
  std::vector<std::wstring> ignored;
  std::vector<std::wstring> fixes;
  // The repair has to go to the key that decides, or the command would change a value that has no
  // effect.
  const std::wstring full_key = policy.photo_viewer ? L"Software\\Corvanta\\dodaredad+" : kSuiteKey;
  // The text 0 is a plain choice of the smaller dumps and passes. A text such as yes, or an empty
  // one, that left policy.full false was probably meant to do something, so it is reported.
  if ((deciding.state == PolicyValue::State::kRead && !policy.full && deciding.text != L"0") ||
      deciding.state == PolicyValue::State::kTooLong || deciding.state == PolicyValue::State::kUnreadable) {
    ignored.push_back(L"fulldump is not the text 1 (a REG_SZ), so the dumps are not full-memory ones");
    fixes.push_back(L"for full-memory dumps: " + RegCommand(L"add", kUser, full_key, L"fulldump", L"/t REG_SZ /d 1") +
                    L"; for the smaller ones: " + RegCommand(L"delete", kUser, full_key, L"fulldump"));
  }
  const PolicyValue& proportion = policy.ref_proportion;
  // That the value was refused is seen from the result: the text 12 with a resulting proportion of
  // 3 means the default applies, while 7 with a result of 7 was taken as written.
  if ((proportion.state == PolicyValue::State::kRead && policy.proportion == 3 && proportion.text != L"3") ||
      proportion.state == PolicyValue::State::kTooLong || proportion.state == PolicyValue::State::kUnreadable) {
    ignored.push_back(L"refproportion is not a number from 0 to 10, so 3 applies");
    fixes.push_back(RegCommand(L"add", kUser, kSuiteKey, L"refproportion", L"/t REG_SZ /d 3"));
  }
  Finding line = ignored.empty()
                     ? Line(L"dump.policy", Status::kOk, text)
                     : Line(L"dump.policy", Status::kWarn, text + L"; " + Joined(ignored, L"; "), Joined(fixes, L"; "));
  if (deciding.state == PolicyValue::State::kRead) line.value_type = TypeName(deciding.type);
  findings.push_back(line);
  const bool full = policy.full;

  // The module's own temporary directory, with its limit.
  const TempDirectoryFinding temp = FindTempDirectory();
  if (temp.path.empty()) {
    // For a path that is too long the needed and the permitted length are shown; another problem
    // is explained by its error text.
    Finding none =
        Line(L"dump.temp", Status::kFail,
             std::wstring(L"no temporary directory for the dump: ") + TempDirectoryProblemText(temp.problem) +
                 (temp.problem == TempDirectoryProblem::kTooLong
                      ? L" (" + std::to_wstring(temp.needed) + L" characters for at most " +
                            std::to_wstring(kTempDirectoryCapacity) + L")"
                      : L" (" + Win32ErrorText(temp.error) + L")") +
                 L": no dump is written",
             L"point TMP of the crashing user at a short, writable folder");
    none.error = temp.error;
    findings.push_back(none);
    return findings;
  }
  const std::wstring& directory = temp.path;
  // A real write is tried, since reading the access list would not settle whether one succeeds.
  // The name is joined directly, so directory has to end in a backslash. CREATE_NEW refuses a name
  // that exists, so no file of the user's is overwritten, and the probe is deleted with its
  // handle.
  const std::wstring probe = directory + L"lumora-doctor-probe-" + RandomName() + L".tmp";
  ScopedFileHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  // Saved before GetDiskFreeSpaceExW can replace it; it is used only if no file was opened.
  const DWORD error = ::GetLastError();
  ULARGE_INTEGER free_bytes = {};
  // This is the space the calling user may take, quotas included, which can be less than what is
  // free on the drive.
  const bool have_space = ::GetDiskFreeSpaceExW(directory.c_str(), &free_bytes, nullptr, nullptr) != FALSE;
  if (!file) {
    Finding failed = Line(L"dump.temp", Status::kFail,
                          directory + L" is not writable (" + Win32ErrorText(error) + L"): no dump is written",
                          L"point TMP of the crashing user at a writable folder");
    failed.error = error;
    failed.path = directory;
    findings.push_back(failed);
  } else {
    // Closing the handle deletes the probe before the line is made.
    file.reset();
    Finding ok = Line(L"dump.temp", Status::kOk,
                      directory + L" is writable" +
                          (have_space ? L", " + Megabytes(free_bytes.QuadPart) + L" free" : std::wstring()));
    ok.path = directory;
    findings.push_back(ok);
  }
  // 0 means that no process was named, and the comparison of sizes is left out.
  if (pid == 0) return findings;

  const ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) {
    const DWORD open_error = ::GetLastError();
    // This is a Warn and not a Fail: a process that cannot be opened says nothing about whether
    // its dump would fit.
    Finding line_pid =
        Line(L"dump.space", Status::kWarn,
             L"process " + std::to_wstring(pid) + L" cannot be opened (" + Win32ErrorText(open_error) + L")",
             L"give the id of a running suite process (tasklist shows them)");
    line_pid.error = open_error;
    findings.push_back(line_pid);
    return findings;
  }
  // A full-memory dump holds every committed page: the upper bound.
  ULONGLONG committed = 0;
  MEMORY_BASIC_INFORMATION region = {};
  for (ULONG_PTR at = 0;
       ::VirtualQueryEx(process.get(), reinterpret_cast<LPCVOID>(at), &region, sizeof(region)) == sizeof(region);) {
    // Reserved and free ranges have no contents to dump; the walk passes over them without
    // counting.
    if (region.State == MEM_COMMIT) committed += region.RegionSize;
    // A region at 0x10000 with 0x3000 bytes leads to 0x13000. At the top of the address space the
    // sum can wrap to 0, and without the test that follows the walk would begin again.
    const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  const std::wstring sizes = L"process " + std::to_wstring(pid) + L" has " + Megabytes(committed) + L" committed, " +
                             (have_space ? Megabytes(free_bytes.QuadPart) : L"unknown") + L" free";
  // Free space equal to the committed size is enough. With 900 MB committed and 500 MB free the
  // line is a Fail if full dumps are set, and a Warn if not, since a smaller dump may still fit.
  // Where the free space is unknown the line stays Ok and says so.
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
