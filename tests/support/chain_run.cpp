#include <windows.h>

#include "support/chain_run.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "common/scoped_resource.h"
#include "support/trust_rig.h"
#include "support/child_process.h"

namespace lumora::test {

std::wstring ChainRun::Text() const {
  std::wstring text;
  for (const std::wstring& line : lines) text += line + L"\n";
  return text;
}

// Ends `root` and every process started below it, as far as a snapshot
// still shows their parents.
void TerminateTree(DWORD root) {
  std::vector<DWORD> doomed = {root};
  ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot) {
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      entries.push_back(entry);
    }
    snapshot.reset();
    // The list grows while it is walked, hence the index. With 20 started by 10 and 30 by 20, root
    // 10 adds 20, and 20 then adds 30.
    for (size_t i = 0; i < doomed.size(); ++i) {
      for (const PROCESSENTRY32W& e : entries) {
        if (e.th32ParentProcessID == doomed[i] && e.th32ProcessID != root) doomed.push_back(e.th32ProcessID);
      }
    }
  }
  for (DWORD pid : doomed) {
    // A process that has ended already, or may not be opened, is passed over.
    const ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process) ::TerminateProcess(process.get(), 1);
  }
}

namespace {

// This process's environment with `variables` set on top, as a block for
// CreateProcessW (sorted by name without case, as Windows keeps it).
std::wstring EnvironmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
  // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name "=C:"
  // itself begins with the sign.
  auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) entries.emplace_back(at);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : variables) {
    // The inherited entry goes first, whatever its case, so each name set here appears once; of
    // two equal names in `variables` the later wins.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&, &name = name](const std::wstring& e) { return same_name(name_of(e), name); }),
                  entries.end());
    entries.push_back(name + L"=" + value);
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(name_of(a).c_str(), -1, name_of(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  // A second null after the last entry's own marks the end of the block.
  block += L'\0';
  return block;
}

}  // namespace

ChainRun RunChainWith(const std::wstring& command_line, const ScratchDir& dir, const ChainOptions& options) {
  ChainRun run;
  const std::wstring output_path = options.output_path.empty() ? dir.Join(L"chain-output.txt") : options.output_path;
  ScopedFileHandle output(::CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) return run;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  std::wstring line = command_line;
  std::wstring environment = EnvironmentWith(options.environment);
  PROCESS_INFORMATION info = {};
  const ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  BOOL started = FALSE;
  {
    // The output file is inheritable only while this chain starts: a chain
    // started beside it from another thread must not hold it open.
    static std::mutex starting;
    const std::lock_guard<std::mutex> lock(starting);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), nullptr, &startup, &info);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
  }
  if (started) {
    run.pid = info.dwProcessId;
    const ScopedHandle process(info.hProcess);
    const ScopedHandle thread(info.hThread);
    // The kit's job first: the counting job, new and empty, then nests
    // inside it.
    if (!JoinKitJob(process.get())) {
      ::TerminateProcess(process.get(), 1);
      return run;
    }
    const bool counted = job && ::AssignProcessToJobObject(job.get(), process.get());
    PrepareChildHostToken(process.get());
    if (!options.preload.empty() && !LoadLibraryInto(process.get(), options.preload)) {
      ::TerminateProcess(process.get(), 1);
      return run;
    }
    ::ResumeThread(thread.get());
    if (::WaitForSingleObject(process.get(), options.timeout_ms) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process.get(), &run.exit_code);
    } else if (!counted || !::TerminateJobObject(job.get(), 1)) {
      // Every process of the chain is in the counting job; without it, the
      // snapshot's parents lead to them.
      TerminateTree(info.dwProcessId);
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (counted && ::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                               sizeof(accounting), nullptr)) {
      run.processes = accounting.TotalProcesses;
    }
  }
  output.reset();

  run.lines = Utf8Lines(ReadFileBytes(output_path));
  return run;
}

}  // namespace lumora::test
