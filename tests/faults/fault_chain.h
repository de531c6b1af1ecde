// Runs fault_host.exe the way WER runs its host: a puppet under a suite (or
// installer) image name crashes for real and starts the host as its child.
// The host is laid out as the suite's launcher (vezodarovu.exe) beside a
// folder named for its file version, whose lumora6 folder holds the test
// dbghelp.dll, so that the dump goes to a dbghelp that answers at once.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "callbacks/puppets.h"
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

// `variables` are set for the chain only ("NAME=value" each).
inline HostRun RunFaultHost(const ScratchDir& dir, const std::wstring& puppet_image, const std::wstring& actions,
                            const std::vector<std::wstring>& variables, DWORD timeout_ms) {
  HostRun run;
  const std::wstring host = dir.Join(L"vezodarovu.exe");
  const std::wstring install = dir.Make(L"6.0.4.21\\lumora6");
  const std::wstring puppet = PuppetAs(dir, puppet_image);
  if (!CopyFileTo(BinPath(L"fault_host.exe"), host) ||
      !CopyFileTo(BinPath(L"dbghelp.dll"), install + L"\\dbghelp.dll") || puppet.empty())
    return run;

  std::vector<std::wstring> names;
  for (const std::wstring& variable : variables) {
    const size_t equals = variable.find(L'=');
    names.push_back(variable.substr(0, equals));
    ::SetEnvironmentVariableW(names.back().c_str(), variable.substr(equals + 1).c_str());
  }
  ::SetEnvironmentVariableW(L"LUMORA_FAULT_QUICK_DBGHELP", (install + L"\\dbghelp.dll").c_str());
  ::SetEnvironmentVariableW(L"LUMORA_FAULT_MODULE", BinPath(L"lumorawer.dll").c_str());
  ::SetEnvironmentVariableW(L"LUMORA_FAULT_REPORTER", BinPath(L"dorederevoziva.exe").c_str());

  const std::wstring output_path = dir.Join(L"host-output.txt");
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE output = ::CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Nothing of the chain may outlive the test, whatever became of it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring line = L"\"" + puppet + L"\" " + actions + L" --wer-host=" + host + L" --crash";
  PROCESS_INFORMATION info = {};
  if (output != INVALID_HANDLE_VALUE && ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                                         CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
    if (job) ::AssignProcessToJobObject(job, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    if (::WaitForSingleObject(info.hProcess, timeout_ms) != WAIT_OBJECT_0 &&
        (job == nullptr || !::TerminateJobObject(job, 1)))
      ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hProcess);
  }
  if (job) ::CloseHandle(job);
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  for (const std::wstring& name : names) ::SetEnvironmentVariableW(name.c_str(), nullptr);

  const std::string text = ReadFileBytes(output_path);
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
