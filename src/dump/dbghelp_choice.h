// Which dbghelp.dll writes the dump: the installation's copy when it is
// usable, the system's otherwise. "Usable" is decided the way the writer
// uses it: the file loads and exports MiniDumpWriteDump.
#pragma once

#include <windows.h>

#include <string>

#include "install/installation_root.h"

namespace lumora {

enum class DbgHelpCopy {
  kNone,          // neither copy is usable: no dump is written
  kInstallation,  // <installation directory>\dbghelp.dll
  kSystem,        // <32-bit system library directory>\dbghelp.dll
};

// What became of one copy when it was looked at.
enum class DbgHelpCandidate {
  kNotTried,     // not needed: an earlier copy was taken
  kNoDirectory,  // no folder to look in (no installation; no system directory)
  kDoesNotLoad,  // the load failed (`error`); a missing file is ERROR_MOD_NOT_FOUND
  kLacksExport,  // it loads, but exports no MiniDumpWriteDump
  kUsable,       // it loads and exports MiniDumpWriteDump
};

struct DbgHelpCandidateFinding {
  std::wstring path;  // the file looked at; empty with kNotTried and kNoDirectory
  DbgHelpCandidate state = DbgHelpCandidate::kNotTried;
  DWORD error = ERROR_SUCCESS;  // GetLastError of the failed load (kDoesNotLoad)
};

struct DbgHelpChoice {
  DbgHelpCopy copy = DbgHelpCopy::kNone;
  std::wstring path;  // the copy that writes the dump; empty with kNone
  // Where the installation was found (kNone: nowhere), and so where its copy
  // was looked for.
  InstallationDirectoryFinding installation;
  DbgHelpCandidateFinding installation_copy;
  DbgHelpCandidateFinding system_copy;
};

// The writer's choice for this process, made as the writer makes it: each
// candidate is loaded and asked for MiniDumpWriteDump, then freed again.
// The installation's directory comes from FindInstallationDirectory(true).
DbgHelpChoice ChooseDbgHelp();

// The same choice for a process whose running executable is
// `executable_path` (a diagnostic asks on behalf of WER's host): the
// installation is found with FindInstallationDirectoryFor(executable_path,
// true).
DbgHelpChoice ChooseDbgHelpFor(const std::wstring& executable_path);

// "the installation's copy", "the system's copy", "no copy"; never null.
const wchar_t* DbgHelpCopyName(DbgHelpCopy copy);

// "loads and exports MiniDumpWriteDump" and the like; never null.
const wchar_t* DbgHelpCandidateText(DbgHelpCandidate state);

// Why the choice fell as it did, in one line of plain text: the copy taken
// and what was wrong with each copy passed over, e.g. "the system's copy:
// the installation's C:\...\dbghelp.dll loads but does not export
// MiniDumpWriteDump".
// A failed load's error is written by `error_text` ("error 126" when none is
// given, so that a diagnostic can add the system's words for it).
using ErrorTextFunction = std::wstring (*)(DWORD error);
std::wstring DescribeDbgHelpChoice(const DbgHelpChoice& choice, ErrorTextFunction error_text = nullptr);

}  // namespace lumora
