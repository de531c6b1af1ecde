// What the doctor's judges decide from: plain facts, gathered by a reader
// (this machine's registry, files and the module's own library functions)
// and never looked up again by a judge. A test, or a reader of saved
// settings, fills the same structs by hand.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/temp_directory.h"
#include "doctor/pe_file.h"
#include "dump/dbghelp_choice.h"
#include "dump/dump_policy.h"
#include "install/installation_root.h"
#include "install/per_user_trust.h"
#include "reporter/reporter_location.h"

namespace lumora::doctor {

// One place a key is read: a hive and a registry view, as the report and
// `reg.exe` name them.
struct RegistryPlace {
  std::wstring name;  // "HKLM (32-bit view)"
  std::wstring hive;  // "HKLM", as reg.exe spells it
  std::wstring flag;  // " /reg:32", or empty where there is one registry
};

// A copy of lumorawer.dll a list names, and whether its file is there.
struct ModuleCopy {
  std::wstring path;
  bool exists = false;
};

// install.module: which lumorawer.dll the other checks judge.
struct ModuleChoiceFacts {
  bool imported = false;                 // the registry is imported settings: paths are text
  std::wstring named;                    // --dll, as a full path; empty when not given
  std::wstring installation_directory;   // as WER's host finds it; empty: none
  bool installation_dll_exists = false;  // <installation_directory>\lumorawer.dll is a file
  std::vector<ModuleCopy> registered;    // every lumorawer.dll in the module lists, each once, in reading order
  std::wstring beside;                   // this program's own folder's lumorawer.dll
  bool beside_exists = false;
};

// module: the file judged.
struct ModuleFileFacts {
  bool is_text = false;  // a path from imported settings: not opened
  std::wstring path;
  PeFacts file;
  std::wstring version;  // its version resource; empty when it has none
};

// One value of a module list, with what is known of the file it names.
struct ListedValue {
  std::wstring name;
  DWORD type = REG_NONE;
  bool file_checked = false;  // false for imported settings, whose paths are not opened
  bool file_exists = false;
  bool is_module_copy = false;  // the file is named lumorawer.dll
  std::wstring version;         // the copy's version; empty when unknown
};

struct ModuleList {
  RegistryPlace place;
  std::vector<ListedValue> values;  // empty where the key does not open
  // Why the list could not be read whole: the key would not open (for a
  // reason other than its absence) or not list to its end; ERROR_SUCCESS
  // when it was read whole or is not there.
  LONG unread = ERROR_SUCCESS;
};

// registration.*: RuntimeExceptionHelperModules in each view and per user.
struct RegistrationFacts {
  bool imported = false;
  std::wstring dll;  // the module judged
  // It is the installation's own lumorawer.dll, the one its programs
  // register; otherwise no installation holds one, and registering the copy
  // judged is not the fix.
  bool installation_dll = false;
  DWORD build = 0;  // the Windows build; 0 when it cannot be had
  std::vector<ModuleList> machine;
  ModuleList user;
};

// A "Disabled" value of WER's key or its policy key.
struct WerSwitchValue {
  RegistryPlace place;
  std::wstring key;
  bool policy = false;
  bool present = false;
  DWORD type = REG_NONE;
  DWORD number = 0;  // REG_DWORD data
};

// A value under some ExcludedApplications key.
struct WerExclusion {
  RegistryPlace place;
  std::wstring key;  // the key that holds ExcludedApplications
  std::wstring name;
};

enum class ServiceAnswer { kNoManager, kNotOpened, kConfigUnreadable, kDisabled, kEnabled };

// wer.*: WER's own switches and its service.
struct WerFacts {
  std::vector<WerSwitchValue> switches;
  std::vector<WerExclusion> exclusions;
  ServiceAnswer service = ServiceAnswer::kEnabled;
  DWORD service_error = ERROR_SUCCESS;  // kNoManager, kNotOpened, kConfigUnreadable
};

// InstallRoot or LocationRoot in imported settings, shown and never opened.
struct ImportedRoot {
  std::wstring where;  // "InstallRoot in HKLM"
  DWORD type = REG_NONE;
  std::wstring text;
};

// install.directory
struct DirectoryFacts {
  bool imported = false;
  std::wstring dll;
  RegistryPlace machine;  // the view the module reads first, for the fix
  InstallationDirectoryFinding found;
  bool found_is_folder = false;  // found.directory is a folder
  bool named_is_folder = false;  // the folder the setting named (found.directory's parent) is one
  std::vector<ImportedRoot> imported_roots;
};

// install.writable
struct WritableFacts {
  std::wstring folder;                // the folder judged
  std::vector<std::wstring> writers;  // who besides administrators may write it
  DWORD error = ERROR_SUCCESS;        // its access list could not be read
};

// install.per-user
struct PerUserFacts {
  PerUserTrust trust = PerUserTrust::kTrusted;
  std::vector<std::wstring> set_per_user;  // "InstallRoot", "LocationRoot" set under HKCU
  bool machine_has_installation = false;   // the machine's own values give an installation directory
};

// install.reporter
struct ReporterFacts {
  std::wstring dll;
  ReporterLocation found;
  PeFacts file;  // of found.path, where there is one
};

// install.dbghelp
struct DbghelpFacts {
  // Why the installation folder's copy is not loaded (others may write it);
  // empty: the module's own choice was made, loading included (in a worker
  // with the user's rights where the doctor has more).
  std::wstring unsafe;
  std::wstring folder_copy;  // <installation>\dbghelp.dll
  bool folder_copy_exists = false;
  std::wstring folder_copy_fault;  // read from the file only; empty: it exports MiniDumpWriteDump
  DbgHelpChoice choice;            // the writer's own choice (when `unsafe` and `not_asked` are empty)
  std::wstring not_asked;          // why the worker that makes the choice could not make it or answer for it
  bool suite_copy_exists = false;  // the installation's copy that was passed over is a file
  std::wstring suite_copy_fault;   // what that file is, where it only failed to load
  std::wstring version;            // of the copy chosen
};

// The lines of the installation's checks.
struct InstallationFacts {
  bool imported = false;
  DirectoryFacts directory;
  WritableFacts writable;
  PerUserFacts per_user;
  ReporterFacts reporter;
  DbghelpFacts dbghelp;
};

// dump.*: the policy the module reads, its temporary directory, and a
// process's memory against its free space.
struct DumpFacts {
  DumpPolicy policy;
  TempDirectoryFinding temp;
  bool probe_written = false;  // a file could be created in temp.path
  DWORD probe_error = ERROR_SUCCESS;
  bool have_space = false;
  ULONGLONG free_bytes = 0;
  DWORD pid = 0;  // 0: no process given
  bool process_opened = false;
  DWORD process_error = ERROR_SUCCESS;
  ULONGLONG committed = 0;
  std::wstring image;  // the opened process's program file name; empty when it cannot be had
};

}  // namespace lumora::doctor
