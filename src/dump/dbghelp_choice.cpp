#include <windows.h>

#include "dump/dbghelp_choice.h"

#include <dbghelp.h>

#include <string>
#include <utility>

#include "common/proc_address.h"
#include "common/system_library.h"
#include "dump/dump_internal.h"

namespace lumora {

namespace {

constexpr wchar_t kDbgHelpFileName[] = L"dbghelp.dll";

// Loads `directory`\dbghelp.dll and asks it for the writer's one function.
// The module stays loaded only when it is usable.
void TryCopy(const std::wstring& directory, DbgHelpCandidateFinding& finding, LoadedDbgHelp& loaded) {
  if (directory.empty()) {
    finding.state = DbgHelpCandidate::kNoDirectory;
    return;
  }
  finding.path = directory + L"\\" + kDbgHelpFileName;
  SharedModuleHandle module = LoadLibraryFromDirectory(directory, kDbgHelpFileName);
  if (!module) {
    finding.state = DbgHelpCandidate::kDoesNotLoad;
    finding.error = ::GetLastError();
    return;
  }
  auto* write = LUMORA_PROC(module.get(), ::MiniDumpWriteDump);
  if (write == nullptr) {
    // Freed here, before the next copy is loaded: both carry the same base
    // name, and a loader that matches modules by it would otherwise hand
    // back this one.
    finding.state = DbgHelpCandidate::kLacksExport;
    return;
  }
  finding.state = DbgHelpCandidate::kUsable;
  loaded.module = std::move(module);
  loaded.write = write;
}

DbgHelpChoice ChooseAndFree(const std::wstring* executable_path) {
  LoadedDbgHelp loaded = LoadChosenDbgHelp(executable_path);
  return loaded.choice;
}

}  // namespace

LoadedDbgHelp LoadChosenDbgHelp(const std::wstring* executable_path) {
  LoadedDbgHelp loaded;
  DbgHelpChoice& choice = loaded.choice;
  choice.installation =
      executable_path ? FindInstallationDirectoryFor(*executable_path, true) : ExplainInstallationDirectory(true);

  TryCopy(choice.installation.directory, choice.installation_copy, loaded);
  if (loaded.write != nullptr) {
    choice.copy = DbgHelpCopy::kInstallation;
    choice.path = choice.installation_copy.path;
    return loaded;
  }
  // A suite file that is missing, damaged or not a dbghelp at all must not
  // cost the crash its dump: the system's copy writes it then.
  TryCopy(QuerySystemLibraryDirectory(), choice.system_copy, loaded);
  if (loaded.write != nullptr) {
    choice.copy = DbgHelpCopy::kSystem;
    choice.path = choice.system_copy.path;
  }
  return loaded;
}

DbgHelpChoice ChooseDbgHelp() { return ChooseAndFree(nullptr); }

DbgHelpChoice ChooseDbgHelpFor(const std::wstring& executable_path) { return ChooseAndFree(&executable_path); }

const wchar_t* DbgHelpCopyName(DbgHelpCopy copy) {
  switch (copy) {
    case DbgHelpCopy::kInstallation:
      return L"the installation's copy";
    case DbgHelpCopy::kSystem:
      return L"the system's copy";
    case DbgHelpCopy::kNone:
      return L"no copy";
    default:
      return L"unknown";
  }
}

const wchar_t* DbgHelpCandidateText(DbgHelpCandidate state) {
  switch (state) {
    case DbgHelpCandidate::kNotTried:
      return L"not looked at";
    case DbgHelpCandidate::kNoDirectory:
      return L"has no folder to look in";
    case DbgHelpCandidate::kDoesNotLoad:
      return L"does not load";
    case DbgHelpCandidate::kLacksExport:
      return L"loads but does not export MiniDumpWriteDump";
    case DbgHelpCandidate::kUsable:
      return L"loads and exports MiniDumpWriteDump";
    default:
      return L"unknown";
  }
}

namespace {

std::wstring DescribeCandidate(bool installation, const DbgHelpCandidateFinding& finding,
                               ErrorTextFunction error_text) {
  const std::wstring whose = installation ? L"the installation's" : L"the system's";
  if (finding.state == DbgHelpCandidate::kNoDirectory) {
    return whose + L" copy " + DbgHelpCandidateText(finding.state) +
           (installation ? L" (no installation was found)" : L" (the system library directory cannot be determined)");
  }
  std::wstring text = whose + L" " + finding.path + L" " + DbgHelpCandidateText(finding.state);
  if (finding.state == DbgHelpCandidate::kDoesNotLoad) {
    text +=
        L" (" + (error_text != nullptr ? error_text(finding.error) : L"error " + std::to_wstring(finding.error)) + L")";
  }
  return text;
}

}  // namespace

std::wstring DescribeDbgHelpChoice(const DbgHelpChoice& choice, ErrorTextFunction error_text) {
  std::wstring text = DbgHelpCopyName(choice.copy);
  if (choice.copy == DbgHelpCopy::kInstallation) {
    return text + L" " + choice.path + L" (installation from " + InstallationSourceName(choice.installation.source) +
           L"): it " + DbgHelpCandidateText(DbgHelpCandidate::kUsable);
  }
  text += L": " + DescribeCandidate(true, choice.installation_copy, error_text);
  if (choice.copy == DbgHelpCopy::kSystem) return text + L"; " + choice.path + L" is used";
  return text + L"; " + DescribeCandidate(false, choice.system_copy, error_text) + L"; no dump is written";
}

}  // namespace lumora
