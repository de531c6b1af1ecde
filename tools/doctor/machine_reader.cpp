#include <windows.h>

#include "doctor/machine_reader.h"

#include <shlwapi.h>

#include "common/registry.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "doctor/dbghelp_worker.h"
#include "doctor/finding.h"
#include "doctor/judges.h"
#include "doctor/registry_reader.h"
#include "doctor/work_folder.h"
#include "doctor/writers.h"
#include "install/file_version.h"
#include "install/installation_root.h"

namespace lumora::doctor {

namespace {

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What is wrong with a copy the module passed over, read from the file.
std::wstring FileFault(const std::wstring& path) {
  const PeFacts facts = ReadPeFacts(path);
  if (!facts.opened) return facts.problem;
  if (!facts.is_image) return facts.problem;
  if (!facts.is_dll || !facts.IsPe32I386()) return L"is not a 32-bit (PE32, i386) DLL";
  if (facts.cut_short) return L"is damaged: its sections run past the end of the file";
  if (!facts.Exports("MiniDumpWriteDump")) return L"does not export MiniDumpWriteDump";
  return {};
}

DirectoryFacts ReadDirectory(const Context& context, const std::wstring& dll_path,
                             const InstallationDirectoryFinding& found) {
  DirectoryFacts facts;
  facts.imported = context.imported;
  facts.dll = dll_path;
  facts.machine = MachinePlaces(context).front().names;  // the view the module reads first
  facts.found = found;
  facts.found_is_folder = !found.directory.empty() && IsFolder(found.directory);
  facts.named_is_folder = !found.directory.empty() && IsFolder(DirectoryOf(found.directory));
  if (!context.imported) return facts;
  for (const wchar_t* setting : {kInstallRootValue, kLocationRootValue}) {
    const wchar_t* key = setting[0] == L'I' ? kSuiteKey : kUninstallKey;
    for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const ScopedRegKey opened = OpenKeyInEitherView(hive, key, KEY_READ, KEY_READ);
      const Value value = ReadValue(opened.get(), setting);
      if (!value.present) continue;
      facts.imported_roots.push_back(
          {std::wstring(setting) + (hive == HKEY_LOCAL_MACHINE ? L" in HKLM" : L" in HKCU"), value.type, value.text});
    }
  }
  return facts;
}

// Whoever may write the installation folder chooses the dbghelp.dll the
// module loads and the reporter it names.
WritableFacts ReadWritable(const std::wstring& dll_path, const InstallationDirectoryFinding& found) {
  WritableFacts facts;
  facts.folder = WritableFolder(found, !found.directory.empty() && IsFolder(found.directory), dll_path);
  facts.writers = NonAdministrativeWriters(facts.folder, facts.error);
  return facts;
}

// The module's decision, for a process with the doctor's token.
PerUserFacts ReadPerUser(const InstallationDirectoryFinding& found) {
  PerUserFacts facts;
  facts.trust = DecidePerUserTrust();
  facts.machine_has_installation = found.source == InstallationSource::kInstallRootMachine ||
                                   found.source == InstallationSource::kLocationRootMachine;
  for (const wchar_t* setting : {kInstallRootValue, kLocationRootValue}) {
    const wchar_t* key = setting[0] == L'I' ? kSuiteKey : kUninstallKey;
    const ScopedRegKey opened = OpenKeyInEitherView(HKEY_CURRENT_USER, key, KEY_READ, KEY_READ);
    if (ReadValue(opened.get(), setting).present) facts.set_per_user.push_back(setting);
  }
  return facts;
}

ReporterFacts ReadReporter(const std::wstring& dll_path) {
  ReporterFacts facts;
  facts.dll = dll_path;
  // The module's own answer for a module in that folder.
  facts.found = FindCrashReporterFor(DirectoryOf(dll_path));
  if (!facts.found.path.empty()) facts.file = ReadPeFacts(facts.found.path);
  return facts;
}

DbghelpFacts ReadDbghelp(const InstallationDirectoryFinding& found) {
  DbghelpFacts facts;
  facts.folder_copy = found.directory + L"\\dbghelp.dll";
  // Whether others may write the folder is asked of a folder, and of one
  // that cannot be looked at, which is not taken for one nobody writes.
  const DWORD attributes =
      found.directory.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(found.directory.c_str());
  const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_SUCCESS;
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool unseen = !found.directory.empty() && attributes == INVALID_FILE_ATTRIBUTES &&
                      error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  facts.unsafe = folder || unseen ? WhyNotToRun(found.directory, facts.folder_copy) : std::wstring();
  if (!facts.unsafe.empty()) {
    facts.folder_copy_exists = Exists(facts.folder_copy);
    if (facts.folder_copy_exists) facts.folder_copy_fault = FileFault(facts.folder_copy);
    return facts;
  }
  // The writer's own choice, made as the writer makes it, loading included:
  // with the user's rights, in a worker where the doctor has more.
  if (!ChooseDbgHelpAsUser(found, facts.choice, facts.not_asked)) return facts;
  const DbgHelpCandidateFinding& suite_copy = facts.choice.installation_copy;
  facts.suite_copy_exists = suite_copy.state == DbgHelpCandidate::kLacksExport ||
                            (suite_copy.state == DbgHelpCandidate::kDoesNotLoad &&
                             suite_copy.error != ERROR_MOD_NOT_FOUND && Exists(suite_copy.path));
  if (facts.choice.copy == DbgHelpCopy::kSystem && facts.suite_copy_exists &&
      suite_copy.state == DbgHelpCandidate::kDoesNotLoad)
    facts.suite_copy_fault = FileFault(suite_copy.path);
  if (facts.choice.copy != DbgHelpCopy::kNone) facts.version = GetFileVersionString(facts.choice.path);
  return facts;
}

}  // namespace

// Its executable is the system's WerFault.exe, so the candidates that look
// beside the running executable find nothing there.
std::wstring WerHostExecutable() {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  return TextUpToNul(system, MAX_PATH) + L"\\WerFault.exe";
}

InstallationDirectoryFinding WerHostInstallation() { return FindInstallationDirectoryFor(WerHostExecutable(), true); }

ModuleFileFacts ReadModuleFileFacts(const Context& context, const std::wstring& dll_path) {
  ModuleFileFacts facts;
  facts.is_text = context.module_is_text;
  facts.path = dll_path;
  if (facts.is_text) return facts;
  facts.file = ReadPeFacts(dll_path);
  if (facts.file.opened) facts.version = GetFileVersionString(dll_path);
  return facts;
}

InstallationFacts ReadInstallationFacts(const Context& context, const std::wstring& dll_path) {
  InstallationFacts facts;
  facts.imported = context.imported;
  const InstallationDirectoryFinding found = context.imported ? InstallationDirectoryFinding{} : WerHostInstallation();
  facts.directory = ReadDirectory(context, dll_path, found);
  facts.per_user = ReadPerUser(found);
  facts.reporter.dll = dll_path;
  if (context.imported) return facts;
  facts.writable = ReadWritable(dll_path, found);
  facts.reporter = ReadReporter(dll_path);
  facts.dbghelp = ReadDbghelp(found);
  return facts;
}

DumpFacts ReadDumpFacts(const Context& context, const std::wstring& dll_path, DWORD pid) {
  DumpFacts facts;
  // The module's own reading and decision, asked afresh for the DLL checked
  // (the photo viewer's override lies beside it); a path from imported
  // settings is not looked at.
  facts.policy = ReadDumpPolicyFor(context.module_is_text ? std::wstring() : DirectoryOf(dll_path));
  // The module's own temporary directory, with its limit.
  facts.temp = FindTempDirectory();
  if (facts.temp.path.empty()) return facts;
  const std::wstring probe = facts.temp.path + L"lumora-doctor-probe-" + RandomName() + L".tmp";
  ScopedFileHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  facts.probe_error = ::GetLastError();
  facts.probe_written = static_cast<bool>(file);
  ULARGE_INTEGER free_bytes = {};
  facts.have_space = ::GetDiskFreeSpaceExW(facts.temp.path.c_str(), &free_bytes, nullptr, nullptr) != FALSE;
  facts.free_bytes = free_bytes.QuadPart;
  file.reset();
  facts.pid = pid;
  if (pid == 0) return facts;
  const ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  facts.process_error = ::GetLastError();
  facts.process_opened = static_cast<bool>(process);
  if (!process) return facts;
  wchar_t image[MAX_PATH] = {};
  DWORD image_size = MAX_PATH;
  if (::QueryFullProcessImageNameW(process.get(), 0, image, &image_size))
    facts.image = FileNameOf(std::wstring(image, image_size));
  MEMORY_BASIC_INFORMATION region = {};
  for (ULONG_PTR at = 0;
       ::VirtualQueryEx(process.get(), reinterpret_cast<LPCVOID>(at), &region, sizeof(region)) == sizeof(region);) {
    if (region.State == MEM_COMMIT) facts.committed += region.RegionSize;
    const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  return facts;
}

bool Exists(const std::wstring& path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

}  // namespace lumora::doctor
