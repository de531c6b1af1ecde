// Another process's command line read through the SDK's own declarations of
// its PEB and process parameters: an oracle that shares nothing with the
// library's reading of them.
#pragma once

#include <windows.h>

#include <winternl.h>

#include <string>
#include <vector>

#include "common/proc_address.h"

namespace lumora::test {

// Where another 32-bit process keeps its command line.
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
