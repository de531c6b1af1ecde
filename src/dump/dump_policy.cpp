#include <windows.h>

#include "dump/dump_policy.h"

#include <shlwapi.h>

#include <cstdint>
#include <utility>

#include "common/own_module.h"
#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "dump/dump_internal.h"

namespace lumora {

namespace {

constexpr wchar_t kPhotoViewerFile[] = L"\\dodaredad+.exe";

// The buffer is twice what the query may fill, so whatever the value holds
// (text without a terminator, or binary data) is followed by zeros.
constexpr DWORD kValueBufferBytes = 2048;
constexpr DWORD kValueBytesOffered = 1024;

constexpr int kDefaultRefProportion = 3;

// Seconds between 1601-01-01 (FILETIME) and 1970-01-01, in 100 ns units.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// Policy reads must not throw into the dump writer: a text that cannot be
// built counts as the default.
bool SettingIsOne(const wchar_t* sub_key, const wchar_t* value_name) noexcept {
  try {
    return ReadRegistryStringOrDefault(HKEY_CURRENT_USER, sub_key, value_name, L"0") == L"1";
  } catch (...) {
    return false;
  }
}

// What "fulldump" means: on only as the text "1".
bool IsOne(const PolicyValue& value) { return value.state == PolicyValue::State::kRead && value.text == L"1"; }

// Decimal text to a number the way the C runtime's atoi family reads it
// (blanks, one sign, then digits up to the first other character), except
// that a text without digits, or a number that leaves the 32-bit range, is
// answered with `fallback` instead of 0 or a wrapped value.
int ParseLeadingDecimal(const std::wstring& text, int fallback) noexcept {
  size_t at = 0;
  while (at < text.size() && (text[at] == L' ' || (text[at] >= L'\t' && text[at] <= L'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) {
    negative = text[at] == L'-';
    ++at;
  }
  const size_t first_digit = at;
  std::int64_t magnitude = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    magnitude = magnitude * 10 + (text[at] - L'0');
    if (magnitude > 0x80000000LL) return fallback;
  }
  if (at == first_digit) return fallback;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 0x7FFFFFFFLL) return fallback;
  return static_cast<int>(value);
}

// The proportion a text stands for, the range applied.
int ProportionFromText(const std::wstring& text) noexcept {
  const int proportion = ParseLeadingDecimal(text, kDefaultRefProportion);
  return (proportion < 0 || proportion > 10) ? kDefaultRefProportion : proportion;
}

// A text that gives a proportion of its own, not the default.
bool IsProportion(const std::wstring& text) noexcept {
  const int proportion = ParseLeadingDecimal(text, -1);
  return proportion >= 0 && proportion <= 10;
}

// Set, but read as missing: too long, or the read failed.
bool IsSetButNotRead(const PolicyValue& value) {
  return value.state == PolicyValue::State::kTooLong || value.state == PolicyValue::State::kUnreadable;
}

int ReadRefProportionSetting() noexcept {
  try {
    return ProportionFromText(ReadRegistryStringOrDefault(HKEY_CURRENT_USER, kSuiteKey, kRefProportionValue, L"3"));
  } catch (...) {
    return kDefaultRefProportion;
  }
}

PolicyValue ReadPolicyValue(HKEY root, const std::wstring& sub_key, const std::wstring& value_name) {
  PolicyValue value;
  ScopedRegKey key = OpenKeyInEitherView(root, sub_key.c_str(), KEY_READ | KEY_WOW64_64KEY, KEY_READ | KEY_WOW64_32KEY);
  if (!key) return value;
  ScopedHeapMemory buffer(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, kValueBufferBytes));
  if (!buffer) {
    value.state = PolicyValue::State::kUnreadable;
    value.error = ERROR_NOT_ENOUGH_MEMORY;
    return value;
  }
  DWORD size = kValueBytesOffered;
  DWORD type = REG_NONE;
  const LONG status =
      ::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, static_cast<BYTE*>(buffer.get()), &size);
  key.reset();
  if (status == ERROR_FILE_NOT_FOUND) {
    value.state = PolicyValue::State::kMissing;
    return value;
  }
  value.type = type;
  if (status == ERROR_MORE_DATA) {
    value.state = PolicyValue::State::kTooLong;
    return value;
  }
  if (status != ERROR_SUCCESS) {
    value.state = PolicyValue::State::kUnreadable;
    value.error = status;
    return value;
  }
  value.state = PolicyValue::State::kRead;
  value.text = TextUpToNul(static_cast<const wchar_t*>(buffer.get()), kValueBufferBytes / sizeof(wchar_t));
  return value;
}

std::uint32_t CalendarSeconds() noexcept {
  FILETIME now = {};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t units = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Whole seconds since the Unix epoch, kept to their low 32 bits as the
  // classic C runtime's srand(time(nullptr)) would.
  return static_cast<std::uint32_t>((units - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond);
}

// The photo viewer's path, once it could be worked out; empty before.
std::wstring& PhotoViewerPath() noexcept {
  static std::wstring path;
  return path;
}

// Beside the installed DLL, or whatever else links this code.
void WorkOutPhotoViewerPath() {
  const PathParts own = SplitAtLastBackslash(GetOwnModuleFileName());
  if (!own.has_backslash) return;
  PhotoViewerPath() = own.directory + kPhotoViewerFile;
}

}  // namespace

std::wstring ReadRegistryStringOrDefault(HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                                         const std::wstring& default_text) {
  PolicyValue value = ReadPolicyValue(root, sub_key, value_name);
  if (value.state != PolicyValue::State::kRead) return default_text;
  return std::move(value.text);
}

namespace {

DumpPolicy ReadPolicyBeside(bool photo_viewer, const std::wstring& photo_viewer_path) {
  DumpPolicy policy;
  policy.full_dump = ReadPolicyValue(HKEY_CURRENT_USER, kSuiteKey, kFullDumpValue);
  policy.ref_proportion = ReadPolicyValue(HKEY_CURRENT_USER, kSuiteKey, kRefProportionValue);
  policy.photo_viewer = photo_viewer;
  policy.photo_viewer_path = photo_viewer_path;
  if (policy.photo_viewer)
    policy.photo_viewer_full_dump = ReadPolicyValue(HKEY_CURRENT_USER, kPhotoViewerKey, kFullDumpValue);
  return DecideDumpPolicy(std::move(policy));
}

}  // namespace

DumpPolicy DecideDumpPolicy(DumpPolicy read) {
  read.full = IsOne(read.photo_viewer ? read.photo_viewer_full_dump : read.full_dump);
  read.proportion =
      ProportionFromText(read.ref_proportion.state == PolicyValue::State::kRead ? read.ref_proportion.text : L"3");
  const PolicyValue& deciding = read.photo_viewer ? read.photo_viewer_full_dump : read.full_dump;
  read.full_dump_default_taken = IsSetButNotRead(deciding) || (deciding.state == PolicyValue::State::kRead &&
                                                               deciding.text != L"1" && deciding.text != L"0");
  read.proportion_default_taken =
      IsSetButNotRead(read.ref_proportion) ||
      (read.ref_proportion.state == PolicyValue::State::kRead && !IsProportion(read.ref_proportion.text));
  return read;
}

DumpPolicy ReadDumpPolicy() {
  const bool photo_viewer = IsPhotoViewerInstallation();
  return ReadPolicyBeside(photo_viewer, PhotoViewerPath());
}

DumpPolicy ReadDumpPolicyFor(const std::wstring& module_directory) {
  if (module_directory.empty()) return ReadPolicyBeside(false, std::wstring());
  const std::wstring path = module_directory + kPhotoViewerFile;
  return ReadPolicyBeside(::PathFileExistsW(path.c_str()) != FALSE, path);
}

bool IsPhotoViewerInstallation() noexcept {
  try {
    if (PhotoViewerPath().empty()) WorkOutPhotoViewerPath();
  } catch (...) {
    // Not worked out this time; the next call tries again.
  }
  const std::wstring& path = PhotoViewerPath();
  return !path.empty() && ::PathFileExistsW(path.c_str()) != FALSE;
}

bool IsFullDumpEnabled() noexcept {
  static bool full_dump = SettingIsOne(kSuiteKey, kFullDumpValue);
  // The photo viewer's value is read afresh on every call, so that it can be
  // switched without reloading the module.
  if (IsPhotoViewerInstallation()) full_dump = SettingIsOne(kPhotoViewerKey, kFullDumpValue);
  return full_dump;
}

int GetRefProportion() noexcept {
  static const int proportion = ReadRefProportionSetting();
  return proportion;
}

bool ShouldAddReferencedMemory() noexcept {
  const int proportion = GetRefProportion();
  // The classic C runtime generator (srand/rand), kept here so that the
  // host's own runtime state is left alone.
  static bool seeded = false;
  static std::uint32_t state = 0;
  if (!seeded) {
    state = CalendarSeconds();
    seeded = true;
  }
  state = state * 214013u + 2531011u;
  const int draw = static_cast<int>((state >> 16) & 0x7FFFu);
  return draw % 10 < proportion;
}

}  // namespace lumora
