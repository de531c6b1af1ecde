// The user's dump policy (HKEY_CURRENT_USER of the host process).
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// One policy value as the module reads it: the key in the 64-bit view, then
// the 32-bit one; at most 1024 bytes of data.
struct PolicyValue {
  enum class State {
    kNoKey,       // the key opens in neither view
    kMissing,     // the key has no such value
    kTooLong,     // more than 1024 bytes of data: read as missing
    kUnreadable,  // any other failure of the read (`error`): read as missing
    kRead,
  };
  State state = State::kNoKey;
  DWORD type = REG_NONE;       // the value's registry type (kRead, kTooLong)
  std::wstring text;           // kRead: its bytes as UTF-16 text up to the first NUL, whatever its type
  LONG error = ERROR_SUCCESS;  // kUnreadable: the query's status
};

// What the policy was read from and what the module makes of it.
struct DumpPolicy {
  PolicyValue full_dump;       // "fulldump" under the suite's key
  PolicyValue ref_proportion;  // "refproportion" under the suite's key
  // The photo viewer's override: beside dodaredad+.exe (in the folder of the
  // module that holds this code) its own "fulldump" decides instead.
  std::wstring photo_viewer_path;      // where the viewer was looked for; empty when it cannot be
  bool photo_viewer = false;           // the file is there
  PolicyValue photo_viewer_full_dump;  // read only when `photo_viewer`
  bool full = false;                   // full memory: the deciding value is the text "1"
  int proportion = 3;                  // crashes in ten whose dump adds referenced memory, 0 to 10
  // A value that is set but that the module did not take as written, and
  // read as its default instead: the deciding "fulldump" is neither the text
  // "1" nor "0" (or too long, or unreadable); "refproportion" gives no
  // number from 0 to 10 (a text such as "3abc" gives 3, as written).
  bool full_dump_default_taken = false;
  bool proportion_default_taken = false;
};

// The policy read afresh, by the module's rules: "fulldump" counts only as
// the text "1"; "refproportion" is read as decimal text the way atoi reads
// it, and a number outside 0 to 10, or a text that does not start with a
// number, gives 3 (as does a missing value). A loaded module reads the
// suite's values once (IsFullDumpEnabled, ShouldAddReferencedMemory): this
// is what a freshly loaded one would read now.
DumpPolicy ReadDumpPolicy();

// The same for a module whose file lies in `module_directory` (without a
// trailing backslash): the photo viewer is looked for there (a diagnostic
// asks about the DLL it checks). An empty directory has no viewer.
DumpPolicy ReadDumpPolicyFor(const std::wstring& module_directory);

// What the module makes of values read elsewhere (a saved copy of another
// machine's settings): `read` with `full`, `proportion` and the two
// "default taken" answers decided from its values by the rules above.
DumpPolicy DecideDumpPolicy(DumpPolicy read);

// True when dumps shall hold the full memory. The common value is read once
// per loaded instance; beside the photo viewer, the viewer's own value
// decides on every call (a missing one meaning off).
bool IsFullDumpEnabled() noexcept;

// One draw of the generator against the proportion (read once per loaded
// instance); seeded from the calendar time in whole seconds on the first
// draw of the loaded instance.
bool ShouldAddReferencedMemory() noexcept;

}  // namespace lumora
