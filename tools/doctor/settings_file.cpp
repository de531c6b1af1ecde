/*
 * Saves this machine's settings to a JSON file and reads such a file back into the same
 * SavedSettings. Saving goes from ReadThisMachinesSettings through SettingsToJson to a newly
 * created file; reading checks size, nesting, format and version before it takes any key. The
 * table in SettingsKeys() governs both directions: it names the keys to save and the only keys
 * accepted on reading. A fault of the whole file makes reading return false, while a faulty key or
 * value is left out and noted in `problems`. Value data stays raw bytes throughout and is
 * interpreted only by SavedValue::Text and Number.
 */
#include <windows.h>

#include "doctor/settings_file.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/temp_directory.h"
#include "common/text.h"
#include "doctor/machine_reader.h"
#include "doctor/finding.h"
#include "doctor/registry_reader.h"
#include "doctor/wer_keys.h"
#include "doctor/report.h"
#include "host_play/output_line.h"
#include "lumora/wer_suite.h"
#include "lumora_version.h"

namespace lumora::doctor {

namespace {

using nlohmann::json;

constexpr char kFormatName[] = "lumorawer-doctor settings";
constexpr size_t kLongestName = 16383;      // the registry's own limit for a value name
constexpr size_t kLongestData = 64 * 1024;  // far beyond what any value the doctor reads holds
constexpr size_t kLongestText = 1024;       // machine facts: a computer or user name, a folder
// Applies to both directions: saving stops at this many values in a key, and reading refuses a
// longer list, so a saved key never exceeds what is read back.
constexpr size_t kMostValues = 4096;

// Two digits per byte, high half first: byte 0x2f becomes "2f". FromHex relies on this order.
std::string Hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const BYTE byte : data) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

bool FromHex(const std::string& text, std::vector<BYTE>& data) {
  // The even length also keeps text[i + 1] below within the text. The longest text allowed is
  // 131072 digits, which is 65536 bytes.
  if (text.size() % 2 != 0 || text.size() > 2 * kLongestData) return false;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Empty text is valid and gives empty data. After a false return `data` may hold the bytes
  // decoded so far, so callers must drop it.
  data.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // For example "1F" gives 1 * 16 + 15 = 31.
    data.push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

// Every value of an open key with its data, as stored; only `names` where
// they are given.
std::vector<SavedValue> ValuesOf(HKEY key, const std::vector<std::wstring>& names) {
  std::vector<SavedValue> values;
  for (DWORD index = 0; values.size() < kMostValues; ++index) {
    // One more than the longest name, for the closing NUL. The size goes in as the buffer's
    // capacity and comes back as the name's length without the NUL, so it has to be set again for
    // each value.
    std::vector<wchar_t> name(kLongestName + 1);
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    // Asks only for name, type and data size; the data follows in a second call once its buffer
    // can be sized. Any failure ends the loop, the normal one being that no values are left.
    LONG status = ::RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) break;
    SavedValue value;
    value.name.assign(name.data(), name_size);
    // An empty list of names means that every value is wanted.
    bool wanted = names.empty();
    for (const std::wstring& wanted_name : names) wanted = wanted || EqualsIgnoringAsciiCase(wanted_name, value.name);
    if (!wanted) continue;
    value.type = type;
    value.data.resize(size);
    // `size` goes in as the buffer's length and comes out as the bytes stored. A value that grew
    // since the enumeration fails here and is skipped; one that shrank is cut to its new size
    // below.
    status = ::RegQueryValueExW(key, value.name.c_str(), nullptr, &type, value.data.empty() ? nullptr : &value.data[0],
                                &size);
    if (status != ERROR_SUCCESS) continue;  // changed while read: left out
    // Longer data is kept to its first 64 KiB: the module reads at most
    // 1024 bytes of a value, so the cut decides nothing differently.
    value.data.resize(size < kLongestData ? size : kLongestData);
    values.push_back(std::move(value));
  }
  return values;
}

std::string Utf8(const std::wstring& text) { return host_play::Narrow(text); }

// The system keeps the name in the registry; where that cannot be read
// (a redirected HKLM), the name the session was given serves.
std::wstring ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (::GetComputerNameW(name, &size)) return std::wstring(name, size);
  size = ::GetEnvironmentVariableW(L"COMPUTERNAME", name, MAX_COMPUTERNAME_LENGTH + 1);
  // The call returns 0 when the variable is unset and the needed size when the buffer is too
  // small, so only a result within the limit is the length of a name actually copied.
  return size > 0 && size <= MAX_COMPUTERNAME_LENGTH ? std::wstring(name, size) : std::wstring();
}

// The account by its name; where the account database cannot be asked (a
// redirected HKLM), the logon name and the session's domain serve.
std::wstring UserName(const std::wstring& looked_up) {
  if (!looked_up.empty()) return looked_up;
  wchar_t name[257] = {};
  DWORD size = 257;
  // The returned size counts the closing NUL: 1 would be an empty name, and size - 1 below is the
  // name's length.
  if (!::GetUserNameW(name, &size) || size < 2) return {};
  wchar_t domain[256] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"USERDOMAIN", domain, 256);
  // Gives DOMAIN\name, or the bare name when USERDOMAIN is unset, empty or does not fit.
  return (length > 0 && length < 256 ? std::wstring(domain, length) + L"\\" : std::wstring()) +
         std::wstring(name, size - 1);
}

}  // namespace

// Reads the bytes as UTF-16 whatever the type says. The division drops an odd last byte, and the
// explicit length keeps the read within data that has no closing NUL.
std::wstring SavedValue::Text() const {
  return TextUpToNul(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
}

// Takes the first four bytes in the machine's little-endian order, so 04 00 00 00 is 4. Shorter
// data gives 0, longer data is not an error, and the type is left to the caller to check.
DWORD SavedValue::Number() const {
  DWORD number = 0;
  if (data.size() >= sizeof(number)) std::memcpy(&number, data.data(), sizeof(number));
  return number;
}

// The pointer leads into `values` and holds only until that vector changes. Names are compared
// without regard to ASCII case, as registry names ignore case.
const SavedValue* SavedKey::Find(const std::wstring& name) const {
  for (const SavedValue& value : values) {
    if (EqualsIgnoringAsciiCase(value.name, name)) return &value;
  }
  return nullptr;
}

// `view` must match exactly: an empty one finds only a key saved once without a view, not either
// of the two views. Callers that want both views ask for "32" and "64" separately.
const SavedKey* SavedSettings::Find(const std::wstring& hive, const std::wstring& view,
                                    const std::wstring& path) const {
  for (const SavedKey& key : keys) {
    if (key.hive == hive && key.view == view && EqualsIgnoringAsciiCase(key.path, path)) return &key;
  }
  return nullptr;
}

// Each row gives the path, whether it is read in HKLM, whether in HKCU, whether HKLM has two views
// of it, and the values to save, where an empty list means all. A row added here is both saved and
// accepted on reading. The list is static, so pointers to its rows stay valid.
const std::vector<SettingsKeySpec>& SettingsKeys() {
  static const std::vector<SettingsKeySpec> keys = {
      {suite::kWerModulesKey, true, true, true, {}},
      {kWerKey, true, true, true, {L"Disabled"}},
      {std::wstring(kWerKey) + L"\\ExcludedApplications", true, true, true, {}},
      {kWerPolicyKey, true, true, true, {L"Disabled"}},
      {std::wstring(kWerPolicyKey) + L"\\ExcludedApplications", true, true, true, {}},
      {kSuiteKey, true, true, true, {kInstallRootValue, kFullDumpValue, kRefProportionValue}},
      {kUninstallKey, true, true, true, {kLocationRootValue}},
      {kPhotoViewerKey, false, true, false, {kFullDumpValue}},
      {kWerServiceKey, true, false, false, {L"Start"}},
      {L"Environment", false, true, false, {L"TMP", L"TEMP"}},
  };
  return keys;
}

// Gathers the machine facts first, then goes through the table row by row, HKLM's places before
// HKCU's. The result depends on the rights and the bitness of the running process.
SavedSettings ReadThisMachinesSettings() {
  SavedSettings settings;
  const Header header = ThisMachine(std::wstring());
  settings.machine.computer = ComputerName();
  settings.machine.user = UserName(header.user);
  settings.machine.elevated = header.elevated;
  settings.machine.build = WindowsBuildNumber();
  settings.machine.windows_64 = header.windows_64;
  settings.machine.wow64 = header.wow64;
  settings.machine.temp_directory = FindTempDirectory().path;
  settings.machine.doctor_version = LUMORA_VERSION_WIDE;
  const Context context = ContextFor(false);
  for (const SettingsKeySpec& spec : SettingsKeys()) {
    std::vector<Place> places;
    if (spec.machine) places = spec.two_views ? MachinePlaces(context) : MachinePlaces(Context{});
    if (spec.user) places.push_back(UserPlace());
    // Two views that lead to one key (one WOW64 shares) are saved once,
    // without a view.
    for (const OpenedPlace& opened : OpenEach(places, spec.path)) {
      // An entry without a flag is saved with an empty view; otherwise the view the key was opened
      // in decides between "32" and "64". These are the only three spellings ReadSavedKey takes
      // back.
      const std::wstring view = opened.place.names.flag.empty()        ? L""
                                : opened.place.view == KEY_WOW64_32KEY ? L"32"
                                                                       : L"64";
      // A key that did not open still gets an entry, with `exists` false and no values. That lets
      // a reader of the file tell "not there" from "never saved".
      SavedKey key{opened.place.names.hive, view, spec.path, static_cast<bool>(opened.key), {}};
      if (opened.key) key.values = ValuesOf(opened.key.get(), spec.only_values);
      settings.keys.push_back(std::move(key));
    }
  }
  return settings;
}

// Data is written as hexadecimal digits beside the numeric type, so nothing is lost for types that
// are not text: a REG_DWORD of 1 becomes type 4 with data "01000000".
std::string SettingsToJson(const SavedSettings& settings) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const SavedKey& key : settings.keys) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const SavedValue& value : key.values)
      values.push_back({{"name", Utf8(value.name)}, {"type", value.type}, {"data", Hex(value.data)}});
    keys.push_back(nlohmann::ordered_json{{"hive", Utf8(key.hive)},
                                          {"view", Utf8(key.view)},
                                          {"path", Utf8(key.path)},
                                          {"exists", key.exists},
                                          {"values", std::move(values)}});
  }
  // Used after the keys are built because the document below takes them over by move.
  const SavedMachine& machine = settings.machine;
  // In this order for a person who opens the file.
  const nlohmann::ordered_json document = {
      {"format", kFormatName},
      {"format_version", kSettingsFormatVersion},
      {"doctor_version", Utf8(machine.doctor_version)},
      {"machine",
       {{"computer", Utf8(machine.computer)},
        {"user", Utf8(machine.user)},
        {"elevated", machine.elevated},
        {"build", machine.build},
        {"windows_bits", machine.windows_64 ? 64 : 32},
        {"wow64", machine.wow64},
        {"temp_directory", Utf8(machine.temp_directory)}}},
      {"keys", std::move(keys)},
  };
  // A name that is not valid UTF-16 is written with U+FFFD, never refused.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Nesting deeper than a settings file has is refused before the parser
// sees it: a megabyte of brackets must not become a megabyte of stack.
bool NestsTooDeeply(const std::string& text) {
  // A settings file needs five levels: the document, the list of keys, a key, its list of values,
  // and a value. The limit of 16 leaves room above that.
  constexpr int kDeepest = 16;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside a string are text and do not count. The character after a backslash is
    // skipped, so an escaped quote does not end the string early.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepest) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A text field of at most `longest` characters; false when it is absent,
// not a string, or longer.
bool TextField(const json& object, const char* field, size_t longest, std::wstring& out) {
  // The length is checked after conversion, in UTF-16 units rather than UTF-8 bytes. On any
  // failure `out` keeps what it had.
  const auto found = object.find(field);
  if (found == object.end() || !found->is_string()) return false;
  const std::wstring text = host_play::Widen(found->get<std::string>());
  if (text.size() > longest) return false;
  out = text;
  return true;
}

bool BoolField(const json& object, const char* field, bool& out) {
  const auto found = object.find(field);
  if (found == object.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

// A whole number from 0 to 4294967295.
bool NumberField(const json& object, const char* field, DWORD& out) {
  const auto found = object.find(field);
  // The parser marks only whole numbers without a minus sign as unsigned, so -1 and 1.0 are both
  // refused.
  if (found == object.end() || !found->is_number_unsigned()) return false;
  const auto number = found->get<unsigned long long>();
  // Must come before the cast, which would turn 4294967296 into 0.
  if (number > 0xFFFFFFFFull) return false;
  out = static_cast<DWORD>(number);
  return true;
}

// Counts from one for the reader of the message: index 0 is "#1".
std::wstring Ordinal(size_t index) { return L"#" + std::to_wstring(index + 1); }

// Nothing here rejects the file. A field that cannot be used adds a problem and keeps its default,
// and the keys are still read.
void ReadMachine(const json& document, SavedMachine& machine, std::vector<std::wstring>& problems) {
  const auto found = document.find("machine");
  if (found == document.end() || !found->is_object()) {
    problems.push_back(L"the file says nothing of the machine it was saved on");
    return;
  }
  const json& facts = *found;
  for (const auto& [field, out] : {std::pair<const char*, std::wstring*>{"computer", &machine.computer},
                                   {"user", &machine.user},
                                   {"temp_directory", &machine.temp_directory}}) {
    if (!TextField(facts, field, kLongestText, *out))
      problems.push_back(L"machine." + host_play::Widen(field) + L" is not a text of up to 1024 characters: unknown");
  }
  if (!BoolField(facts, "elevated", machine.elevated)) problems.push_back(L"machine.elevated is not true or false");
  if (!BoolField(facts, "wow64", machine.wow64))
    problems.push_back(L"machine.wow64 is not true or false: one view read");
  if (!NumberField(facts, "build", machine.build)) problems.push_back(L"machine.build is not a number: unknown");
  DWORD bits = 0;
  if (!NumberField(facts, "windows_bits", bits) || (bits != 32 && bits != 64))
    problems.push_back(L"machine.windows_bits is neither 32 nor 64");
  // WOW64 exists only on 64-bit Windows, so wow64 settles the question even when windows_bits is
  // absent or says 32.
  machine.windows_64 = bits == 64 || machine.wow64;
  // The result is ignored on purpose of this field being optional: without it the version stays
  // empty and no problem is noted.
  TextField(document, "doctor_version", 64, machine.doctor_version);
}

// What the doctor reads of a key under `hive`, or null.
const SettingsKeySpec* SpecOf(const std::wstring& hive, const std::wstring& path) {
  // Unlike a search by path alone, this also needs the row to be read in that hive: the WerSvc
  // service's key under HKCU gives null. Every hive other than HKLM is taken as the user's, so the
  // caller checks the hive's name first.
  for (const SettingsKeySpec& spec : SettingsKeys()) {
    if (EqualsIgnoringAsciiCase(spec.path, path) && (hive == L"HKLM" ? spec.machine : spec.user)) return &spec;
  }
  return nullptr;
}

// One value of a key; empty when it was taken, else why not.
std::wstring ReadSavedValue(const json& entry, SavedValue& value) {
  // On failure `value` may be partly filled; the caller then discards it and uses the returned
  // text as the reason.
  if (!entry.is_object()) return L"not an object";
  if (!TextField(entry, "name", kLongestName, value.name)) return L"its name is not a text of up to 16383 characters";
  DWORD type = 0;
  if (!NumberField(entry, "type", type)) return L"its type is not a registry type's number";
  value.type = type;
  const auto data = entry.find("data");
  if (data == entry.end() || !data->is_string() || !FromHex(data->get<std::string>(), value.data))
    return L"its data is not hexadecimal bytes (at most 65536)";
  return {};
}

// One key entry; empty when it was taken, else why not.
std::wstring ReadSavedKey(const json& entry, bool wow64, SavedKey& key, std::vector<std::wstring>& problems,
                          const std::wstring& name) {
  // The order matters: the hive must be known before SpecOf is asked, and the row it returns
  // decides which views are allowed. A bad value costs only that value, while a returned reason
  // makes the caller drop the whole key.
  if (!entry.is_object()) return L"not an object";
  if (!TextField(entry, "hive", 4, key.hive) || (key.hive != L"HKLM" && key.hive != L"HKCU"))
    return L"its hive is neither HKLM nor HKCU";
  if (!TextField(entry, "path", 512, key.path)) return L"its path is not a text of up to 512 characters";
  const SettingsKeySpec* spec = SpecOf(key.hive, key.path);
  if (spec == nullptr) return L"not a key the doctor reads";
  key.path = spec->path;  // the doctor's own spelling from here on
  // Under WOW64 a key of HKLM\Software is saved per view, or once without
  // one where both views lead to it.
  const bool two = key.hive == L"HKLM" && spec->two_views && wow64;
  // The field must be present even when it is empty. "32" and "64" pass only for an HKLM key of
  // two views on a wow64 machine; HKCU and the service's key must have an empty view.
  if (!TextField(entry, "view", 2, key.view) ||
      (!key.view.empty() && (!two || (key.view != L"32" && key.view != L"64"))))
    return two ? L"its view is none of 32, 64 and empty" : L"it names a view where the machine has one registry";
  if (!BoolField(entry, "exists", key.exists)) return L"exists is not true or false";
  const auto values = entry.find("values");
  if (values == entry.end() || !values->is_array() || values->size() > kMostValues)
    return L"its values are not a list of at most 4096";
  for (size_t i = 0; i < values->size(); ++i) {
    SavedValue value;
    std::wstring why = ReadSavedValue((*values)[i], value);
    // Find ignores case, so "Disabled" and "disabled" are the same name, and the first one taken
    // stays.
    if (why.empty() && key.Find(value.name) != nullptr) why = L"a second value of the name " + value.name;
    if (!why.empty()) {
      problems.push_back(name + L" value " + Ordinal(i) + L" left out: " + why);
      continue;
    }
    key.values.push_back(std::move(value));
  }
  return {};
}

}  // namespace

// True means the file as a whole was usable, not that all of it was taken: `problems` can hold
// entries in either case, and the caller should show them.
bool SettingsFromJson(const std::string& text, SavedSettings& settings, std::vector<std::wstring>& problems) {
  // Clears what an earlier read left, since the keys below are appended and checked for duplicates
  // against those already there.
  settings = SavedSettings{};
  if (NestsTooDeeply(text)) {
    problems.push_back(L"not a settings file: nested deeper than one ever is");
    return false;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    problems.push_back(L"not a settings file: not JSON");
    return false;
  }
  // When the document is not an object, end() only fills the variable; the test below asks
  // is_object() first and so never dereferences it.
  const auto format = document.is_object() ? document.find("format") : document.end();
  if (!document.is_object() || format == document.end() || *format != kFormatName) {
    problems.push_back(L"not a settings file: JSON without \"format\": \"lumorawer-doctor settings\"");
    return false;
  }
  DWORD version = 0;
  if (!NumberField(document, "format_version", version) || version != kSettingsFormatVersion) {
    problems.push_back(L"a settings file of another format version (this doctor reads version " +
                       std::to_wstring(kSettingsFormatVersion) + L"): save them again with this doctor");
    return false;
  }
  // Has to run before the keys are read, because its wow64 decides which views ReadSavedKey
  // accepts.
  ReadMachine(document, settings.machine, problems);
  const auto keys = document.find("keys");
  if (keys == document.end() || !keys->is_array()) {
    problems.push_back(L"not a settings file: no list of keys");
    return false;
  }
  for (size_t i = 0; i < keys->size() && i < 256; ++i) {
    SavedKey key;
    const std::wstring name = L"key " + Ordinal(i);
    std::wstring why = ReadSavedKey((*keys)[i], settings.machine.wow64, key, problems, name);
    // A duplicate means the same hive, view and path. A key saved once without a view and again as
    // "32" are two different entries, and both are kept.
    if (why.empty() && settings.Find(key.hive, key.view, key.path) != nullptr) why = L"a second copy of that key";
    if (!why.empty()) {
      problems.push_back(name + L" left out: " + why);
      continue;
    }
    settings.keys.push_back(std::move(key));
  }
  if (keys->size() > 256) problems.push_back(L"keys after the 256th left out");
  return true;
}

// An empty result means success; anything else is the message to show.
std::wstring WriteSettingsFile(const std::wstring& path, const SavedSettings& settings) {
  const std::string text = SettingsToJson(settings);
  // CREATE_NEW: an existing file, or a link planted at the name, is never
  // written through.
  ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Taken before the message is built, since building it could make calls that change the last
    // error.
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS ? path + L" exists already: name a new file"
                                      : path + L" cannot be created (" + Win32ErrorText(error) + L")";
  }
  DWORD written = 0;
  // A short write counts as a failure, and the flush brings out errors that would otherwise show
  // only after the function had reported success.
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    const DWORD error = ::GetLastError();
    // The handle was opened without sharing, so the file cannot be deleted until it is closed. The
    // error is saved above because closing and deleting may overwrite it.
    file.reset();
    ::DeleteFileW(path.c_str());
    return path + L" cannot be written (" + Win32ErrorText(error) + L")";
  }
  return {};
}

bool ReadSettingsFile(const std::wstring& path, SavedSettings& settings, std::vector<std::wstring>& problems) {
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    problems.push_back(path + L" cannot be opened (" + Win32ErrorText(::GetLastError()) + L")");
    return false;
  }
  LARGE_INTEGER size = {};
  // Checked before the buffer is allocated, so the file's size cannot demand more memory than the
  // limit. It also keeps the size within the DWORD that ReadFile takes.
  if (!::GetFileSizeEx(file.get(), &size) || static_cast<ULONGLONG>(size.QuadPart) > kLargestSettingsFile) {
    problems.push_back(path + L" is larger than a settings file ever is (1 MB): not read");
    return false;
  }
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  // An empty file skips the read and goes on to the parser, which refuses it as not being JSON.
  if (!text.empty() &&
      (!::ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr) || read != text.size())) {
    problems.push_back(path + L" cannot be read (" + Win32ErrorText(::GetLastError()) + L")");
    return false;
  }
  return SettingsFromJson(text, settings, problems);
}

}  // namespace lumora::doctor
