#include "support/child_process.h"

#include <atomic>
#include <vector>

namespace lumora::test {

std::wstring Quote(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      quoted.append(backslashes * 2 + 1, L'\\');
    else
      quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

namespace {

// The puppet signals the event named here when it reaches --wait; children
// inherit the variable, so the leaf of a chain signals it.
constexpr wchar_t kReadyVariable[] = L"LUMORA_PUPPET_READY";

std::wstring NewEventName() {
  static std::atomic<unsigned> counter{0};
  return L"lumora-ready-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
}

}  // namespace

ChildProcess::~ChildProcess() { Terminate(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_(other.process_), pid_(other.pid_) {
  other.process_ = nullptr;
  other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Terminate();
    process_ = other.process_;
    pid_ = other.pid_;
    other.process_ = nullptr;
    other.pid_ = 0;
  }
  return *this;
}

bool ChildProcess::Start(const std::wstring& image, const std::wstring& arguments, bool wait_ready) {
  std::wstring command_line = L"\"" + image + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  return StartCommandLine(command_line, wait_ready);
}

bool ChildProcess::StartCommandLine(const std::wstring& command_line, bool wait_ready) {
  Terminate();
  HANDLE ready = nullptr;
  std::wstring event_name;
  if (wait_ready) {
    event_name = NewEventName();
    ready = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    if (ready == nullptr) return false;
    ::SetEnvironmentVariableW(kReadyVariable, event_name.c_str());
  }
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
  DWORD error = ::GetLastError();
  if (wait_ready) ::SetEnvironmentVariableW(kReadyVariable, nullptr);
  if (!started) {
    if (ready) ::CloseHandle(ready);
    ::SetLastError(error);
    return false;
  }
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  if (!wait_ready) return true;
  HANDLE waits[2] = {ready, process_};
  DWORD result = ::WaitForMultipleObjects(2, waits, FALSE, 20000);
  ::CloseHandle(ready);
  if (result != WAIT_OBJECT_0) {
    Terminate();
    ::SetLastError(result == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_PROCESS_ABORTED);
    return false;
  }
  return true;
}

DWORD ChildProcess::Wait(DWORD timeout_ms) {
  if (process_ == nullptr) return STILL_ACTIVE;
  if (::WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process_, &code);
  return code;
}

void ChildProcess::Terminate() {
  if (process_ == nullptr) return;
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 10000);
  }
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = 0;
}

}  // namespace lumora::test
