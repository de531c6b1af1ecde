#include <windows.h>

#include "support/chain_run.h"

#include <tlhelp32.h>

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
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      entries.push_back(entry);
    }
    snapshot.reset();
    for (size_t i = 0; i < doomed.size(); ++i) {
      for (const PROCESSENTRY32W& e : entries) {
        if (e.th32ParentProcessID == doomed[i] && e.th32ProcessID != root) doomed.push_back(e.th32ProcessID);
      }
    }
  }
  for (DWORD pid : doomed) {
    const ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process) ::TerminateProcess(process.get(), 1);
  }
}

// Runs the chain with its standard output and error in a file; a chain that
// does not end in time is ended whole.
ChainRun RunChain(const std::wstring& command_line, const ScratchDir& dir,
                  const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
  ChainRun run;
  const std::wstring output_path = dir.Join(L"chain-output.txt");
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  ScopedFileHandle output(::CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output) return run;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  std::wstring line = command_line;
  PROCESS_INFORMATION info = {};
  const ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  // The child takes this process's environment at its start: set, start, put back.
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  for (const auto& [name, value] : environment) {
    wchar_t before[32768] = {};
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), before, 32768);
    saved.emplace_back(name, length > 0 && length < 32768 ? std::wstring(before, length) : std::wstring(L"\1"));
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                        nullptr, &startup, &info);
  for (const auto& [name, value] : saved)
    ::SetEnvironmentVariableW(name.c_str(), value == L"\1" ? nullptr : value.c_str());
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
    ::ResumeThread(thread.get());
    if (::WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process.get(), &run.exit_code);
    } else {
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
