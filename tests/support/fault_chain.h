// Runs fault_host.exe the way WER runs its host: a puppet under a suite (or
// installer) image name crashes for real and starts the host as its child.
// The host is laid out as the suite's launcher (vezodarovu.exe) beside a
// folder named for its file version, whose lumora6 folder holds the test
// dbghelp.dll, so that the dump goes to a dbghelp that answers at once.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"

namespace lumora::test {

struct HostRun {
  DWORD exit_code = STILL_ACTIVE;
  std::vector<std::string> lines;

  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }
  std::string Transcript(const std::string& prefix = "") const {
    std::string text;
    for (const std::string& line : Starting(prefix)) text += line + "\n";
    return text;
  }
};

// This process's environment with `variables` ("NAME=value" each) set on
// top, as a block for CreateProcessW (sorted by name without case, as
// Windows keeps it), so that chains started side by side each get their own.
inline std::wstring EnvironmentWith(const std::vector<std::wstring>& variables) {
  auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); };
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) entries.emplace_back(at);
    ::FreeEnvironmentStringsW(block);
  }
  for (const std::wstring& variable : variables) {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::wstring& e) { return same_name(name_of(e), name_of(variable)); }),
                  entries.end());
    entries.push_back(variable);
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(name_of(a).c_str(), -1, name_of(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

// The layout of `dir` for a chain: the host as vezodarovu.exe beside its
// version folder with the test dbghelp.dll, and the puppet. Files already
// there are kept (a running copy cannot be written over). Its full paths:
struct FaultLayout {
  std::wstring host, dbghelp, puppet;
  bool ok = false;
};

inline FaultLayout LayOutFaultChain(const ScratchDir& dir, const std::wstring& puppet_image) {
  FaultLayout layout;
  layout.host = dir.Join(L"vezodarovu.exe");
  layout.dbghelp = dir.Make(L"6.0.4.21\\lumora6") + L"\\dbghelp.dll";
  layout.puppet = PuppetAs(dir, puppet_image);
  layout.ok = (FileExists(layout.host) || CopyFileTo(BinPath(L"fault_host.exe"), layout.host)) &&
              (FileExists(layout.dbghelp) || CopyFileTo(BinPath(L"dbghelp.dll"), layout.dbghelp)) &&
              !layout.puppet.empty();
  return layout;
}

// `variables` are set for the chain only ("NAME=value" each). Chains may run
// side by side from one layout (lay it out first), each writing its output
// to its own `output_path`.
inline HostRun RunFaultHost(const ScratchDir& dir, const std::wstring& puppet_image, const std::wstring& actions,
                            const std::vector<std::wstring>& variables, DWORD timeout_ms,
                            const std::wstring& output_path = L"") {
  HostRun run;
  const FaultLayout layout = LayOutFaultChain(dir, puppet_image);
  if (!layout.ok) return run;
  const std::wstring& host = layout.host;
  const std::wstring& puppet = layout.puppet;

  std::vector<std::wstring> chain_variables = variables;
  chain_variables.push_back(L"LUMORA_FAULT_QUICK_DBGHELP=" + layout.dbghelp);
  chain_variables.push_back(L"LUMORA_FAULT_MODULE=" + BinPath(L"lumorawer.dll"));
  chain_variables.push_back(L"LUMORA_FAULT_REPORTER=" + BinPath(L"dorederevoziva.exe"));
  std::wstring environment = EnvironmentWith(chain_variables);

  const std::wstring output_file = output_path.empty() ? dir.Join(L"host-output.txt") : output_path;
  ScopedFileHandle output(::CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Nothing of the chain may outlive the test, whatever became of it.
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  std::wstring line = L"\"" + puppet + L"\" " + actions + L" --wer-host=" + host + L" --crash";
  PROCESS_INFORMATION info = {};
  bool started = false;
  if (output) {
    // The output file is inheritable only while this chain starts: a chain
    // started beside it must not hold it open.
    static std::mutex starting;
    std::lock_guard<std::mutex> lock(starting);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    started =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), nullptr, &startup, &info) != FALSE;
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
  }
  if (started) {
    const ScopedHandle process(info.hProcess);
    const ScopedHandle thread(info.hThread);
    if (job) ::AssignProcessToJobObject(job.get(), process.get());
    ::ResumeThread(thread.get());
    if (::WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0 &&
        (!job || !::TerminateJobObject(job.get(), 1)))
      ::TerminateProcess(process.get(), 1);
  }
  job.reset();
  output.reset();

  const std::string text = ReadFileBytes(output_file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    if (!one.empty() && one.back() == '\r') one.pop_back();
    if (one.rfind("exit ", 0) == 0) run.exit_code = std::strtoul(one.c_str() + 5, nullptr, 10);
    run.lines.push_back(one);
    start = end + 1;
  }
  return run;
}

}  // namespace lumora::test
