// What the reporter tests share: the reporter probe run from a folder of the
// test's choosing, and the process's own view of another process's command
// line, read independently of the library.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fresh_module.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {

inline const wchar_t kSuiteKey[] = L"Software\\Corvanta\\Lumora\\6.0\\Common";
inline const wchar_t kExampleDumpName[] = L"{2024-05-01-10-20-30-456}.dmp";

struct ProbeLine {
  std::wstring kind;
  std::wstring text;
};

struct ProbeRun {
  bool ran = false;
  DWORD pid = 0;
  std::vector<ProbeLine> lines;

  std::vector<std::wstring> Texts(const std::wstring& kind) const {
    std::vector<std::wstring> texts;
    for (const ProbeLine& line : lines) {
      if (line.kind == kind) texts.push_back(line.text);
    }
    return texts;
  }
};

// Runs reporter_probe.exe, copied into `folder` under its own name, with
// `arguments` (no word may hold a blank) and reads back what it wrote.
inline ProbeRun RunProbe(const std::wstring& folder, const std::wstring& arguments) {
  ProbeRun run;
  const std::wstring probe = CopyProgramAs(L"reporter_probe.exe", folder, L"reporter_probe.exe");
  if (probe.empty() || probe.find(L' ') != std::wstring::npos) return run;
  const std::wstring out = probe + L".out";
  ::DeleteFileW(out.c_str());
  ChildProcess child;
  if (!child.StartCommandLine(probe + L" " + arguments, false)) return run;
  run.pid = child.pid();
  if (child.Wait() != 0) return run;
  const std::string bytes = ReadFileBytes(out);
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    const size_t tab = line.find(L'\t');
    run.lines.push_back({line.substr(0, tab), tab == std::wstring::npos ? std::wstring() : line.substr(tab + 1)});
    start = end + 1;
  }
  run.ran = true;
  return run;
}

// Where another 32-bit process keeps its command line, found through the
// SDK's own declarations of its PEB and process parameters: an oracle that
// shares nothing with the library's reading of them.
struct RemoteCommandLineField {
  bool found = false;
  USHORT length = 0;
  ULONG_PTR buffer = 0;
};

inline RemoteCommandLineField LocateRemoteCommandLine(HANDLE process) {
  RemoteCommandLineField field;
  auto* query =
      ProcAddress<decltype(::NtQueryInformationProcess)>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
  PROCESS_BASIC_INFORMATION basic = {};
  if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0) return field;
  PEB peb = {};
  if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), nullptr)) return field;
  RTL_USER_PROCESS_PARAMETERS parameters = {};
  if (!::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof(parameters), nullptr)) return field;
  field.found = true;
  field.length = parameters.CommandLine.Length;
  field.buffer = reinterpret_cast<ULONG_PTR>(parameters.CommandLine.Buffer);
  return field;
}

// The whole command line of `process` through that oracle; empty when it
// cannot be read.
inline std::wstring ReadRemoteCommandLine(HANDLE process) {
  const RemoteCommandLineField field = LocateRemoteCommandLine(process);
  if (!field.found) return std::wstring();
  std::wstring text(field.length / sizeof(wchar_t), L'\0');
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(field.buffer), text.data(),
                           text.size() * sizeof(wchar_t), nullptr))
    return std::wstring();
  return text;
}

inline bool ReadableIn(HANDLE process, ULONG_PTR address, SIZE_T size) {
  std::vector<BYTE> bytes(size == 0 ? 1 : size);
  return ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), bytes.data(), size, nullptr) != FALSE;
}

}  // namespace lumora::test
