// A stand-in for the suite's processes (and for any other process): tests
// copy it under the image name they need (tavi.exe, setup.exe, other.exe,
// ...) and steer it with actions on its command line, done left to right.
// Words it does not know (a suite switch such as /gelm) are ignored.
//
//   --mutex          create the installer mutex "<own pid>installer"
//   --block=N        create the crash-state block for the own pid, byte 0 = N
//   --child <rest>   start <rest> as a command line, wait for it, exit with its code
//   --crash          write through a null pointer (0xC0000005)
//   --wait           signal readiness (LUMORA_PUPPET_READY), then sleep forever
//   --exit=N         exit now with code N
//
// Objects it creates live until the puppet exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const wchar_t* SkipProgramName(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  return line;
}

void SignalReady() {
  wchar_t name[256] = {};
  if (::GetEnvironmentVariableW(L"LUMORA_PUPPET_READY", name, 256) == 0) return;
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event) {
    ::SetEvent(event);
    ::CloseHandle(event);
  }
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

void CreateInstallerMutex() {
  std::wstring name = std::to_wstring(::GetCurrentProcessId()) + L"installer";
  ::CreateMutexW(nullptr, FALSE, name.c_str());
}

void CreateCrashStateBlock(int flag) {
  wchar_t name[64] = {};
  _snwprintf(name, 63, L"%s%d", L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}",
             static_cast<int>(::GetCurrentProcessId()));
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
  if (mapping == nullptr) return;
  auto* view = static_cast<BYTE*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (view) view[0] = static_cast<BYTE>(flag);
}

DWORD RunChild(const wchar_t* command_line) {
  std::wstring line(command_line);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return 0xFFFF;
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return code;
}

[[noreturn]] void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  ::ExitProcess(3);
}

}  // namespace

int main() {
  const wchar_t* rest = SkipProgramName(::GetCommandLineW());
  for (;;) {
    while (*rest == L' ' || *rest == L'\t') ++rest;
    if (*rest == 0) break;
    const wchar_t* end = rest;
    while (*end && *end != L' ' && *end != L'\t') ++end;
    std::wstring word(rest, end);
    rest = end;
    if (word == L"--mutex") {
      CreateInstallerMutex();
    } else if (StartsWith(word, L"--block=")) {
      CreateCrashStateBlock(_wtoi(word.c_str() + 8));
    } else if (word == L"--child") {
      while (*rest == L' ') ++rest;
      return static_cast<int>(RunChild(rest));
    } else if (word == L"--crash") {
      Crash();
    } else if (word == L"--wait") {
      SignalReady();
      ::Sleep(INFINITE);
    } else if (StartsWith(word, L"--exit=")) {
      return _wtoi(word.c_str() + 7);
    }
  }
  return 0;
}
