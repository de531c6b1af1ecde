// A machine's settings as the doctor reads them, kept in one file: written
// on the customer's machine (--save-settings), judged on another
// (--settings-from). The file is JSON, UTF-8:
//
//   {"format": "lumorawer-doctor settings", "format_version": 1,
//    "doctor_version": "6.0.0.0",
//    "machine": {"computer": "PC-17", "user": "OFFICE\\anna", "elevated": true, "build": 19045,
//                "windows_bits": 64, "wow64": true, "temp_directory": "C:\\Users\\anna\\AppData\\Local\\Temp\\"},
//    "keys": [{"hive": "HKLM", "view": "32", "path": "Software\\...", "exists": true,
//              "values": [{"name": "C:\\...\\lumorawer.dll", "type": 4, "data": "00000000"}]}]}
//
// "view" is "32" or "64" for HKLM\Software on a 64-bit Windows, and "" where
// there is one registry or both views lead to one key; "type" is the
// registry type's number; "data" the value's bytes in hexadecimal, as stored
// (at most the first 64 KiB). Only the keys the doctor reads are kept, and
// of HKCU\Environment only TMP and TEMP.
//
// Everything read back from such a file is another machine's claim: text
// to show and judge, never a path to open or a command to build.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::doctor {

inline constexpr int kSettingsFormatVersion = 1;
inline constexpr ULONGLONG kLargestSettingsFile = 1024 * 1024;

struct SavedValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;

  // REG_SZ / REG_EXPAND_SZ data up to its first NUL (a value of another
  // type answers its bytes read the same way, as the module reads them).
  std::wstring Text() const;
  // REG_DWORD data; 0 when the value is shorter.
  DWORD Number() const;
};

struct SavedKey {
  std::wstring hive;  // "HKLM" or "HKCU"
  std::wstring view;  // "32", "64", or empty where there is one registry
  std::wstring path;  // below the hive, e.g. "Software\\Corvanta\\Lumora\\6.0\\Common"
  bool exists = false;
  std::vector<SavedValue> values;

  // The value of that name (names compare as the registry does, ignoring
  // case), or null.
  const SavedValue* Find(const std::wstring& name) const;
};

struct SavedMachine {
  std::wstring computer;
  std::wstring user;  // DOMAIN\name, or empty
  bool elevated = false;
  DWORD build = 0;  // 0 when unknown
  bool windows_64 = false;
  bool wow64 = false;           // the saving doctor ran under WOW64: HKLM\Software has two views
  std::wstring temp_directory;  // the temporary directory the saving doctor was given
  std::wstring doctor_version;  // the version of the doctor that saved the file
};

struct SavedSettings {
  SavedMachine machine;
  std::vector<SavedKey> keys;

  // The key as saved, or null when the file does not hold it (then it was
  // not read there: not the same as a key that did not exist).
  const SavedKey* Find(const std::wstring& hive, const std::wstring& view, const std::wstring& path) const;
};

// One key the doctor reads, and where: every key path --save-settings
// writes, in its order.
struct SettingsKeySpec {
  std::wstring path;
  bool machine;                           // read under HKLM
  bool user;                              // read under HKCU
  bool two_views;                         // HKLM\Software: each view of a 64-bit Windows
  std::vector<std::wstring> only_values;  // keep only these values; empty for all
};
const std::vector<SettingsKeySpec>& SettingsKeys();

// This machine's settings, read now through the process's HKEY_LOCAL_MACHINE
// (both views under WOW64) and HKEY_CURRENT_USER.
SavedSettings ReadThisMachinesSettings();

// The file's text for `settings`.
std::string SettingsToJson(const SavedSettings& settings);

// Reads `text` as a settings file into `settings`. Answers false, with
// `problems` saying why, when it is not one at all; true otherwise, with a
// line in `problems` for every entry that was left out (wrong type, too
// long, a key the doctor does not read, a second copy of a key).
bool SettingsFromJson(const std::string& text, SavedSettings& settings, std::vector<std::wstring>& problems);

// Writes `settings` to `path`, which must not exist yet (a file of that
// name, or a link planted there, is never written through). Empty on
// success, else what failed.
std::wstring WriteSettingsFile(const std::wstring& path, const SavedSettings& settings);

// Reads the file at `path` (at most kLargestSettingsFile bytes) as above;
// false with `problems` when it cannot be read or is not a settings file.
bool ReadSettingsFile(const std::wstring& path, SavedSettings& settings, std::vector<std::wstring>& problems);

}  // namespace lumora::doctor
