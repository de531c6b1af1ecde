#include "support/child_process.h"

#include "support/import_hook.h"

#include <atomic>
#include <utility>
#include <vector>

namespace lumora::test {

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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_(std::move(other.process_)), pid_(other.pid_) {
  other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Terminate();
    process_ = std::move(other.process_);
    pid_ = other.pid_;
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
  ScopedHandle ready;
  std::wstring event_name;
  if (wait_ready) {
    event_name = NewEventName();
    ready.reset(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    if (!ready) return false;
    ::SetEnvironmentVariableW(kReadyVariable, event_name.c_str());
  }
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                  &startup, &info);
  DWORD error = ::GetLastError();
  if (wait_ready) ::SetEnvironmentVariableW(kReadyVariable, nullptr);
  if (!started) {
    ready.reset();
    ::SetLastError(error);
    return false;
  }
  const ScopedHandle thread(info.hThread);  // closed at return
  process_.reset(info.hProcess);
  pid_ = info.dwProcessId;
  if (!JoinKitJob(process_.get())) {
    error = ::GetLastError();
    Terminate();
    ::SetLastError(error);
    return false;
  }
  ::ResumeThread(thread.get());
  if (!wait_ready) return true;
  HANDLE waits[2] = {ready.get(), process_.get()};
  DWORD result = ::WaitForMultipleObjects(2, waits, FALSE, 20000);
  ready.reset();
  if (result != WAIT_OBJECT_0) {
    Terminate();
    ::SetLastError(result == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_PROCESS_ABORTED);
    return false;
  }
  return true;
}

bool ChildProcess::StartUnixCommandLine(const std::wstring& command_line) {
  Terminate();
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  const ScopedHandle thread(info.hThread);  // closed at return
  process_.reset(info.hProcess);
  pid_ = info.dwProcessId;
  return true;
}

DWORD ChildProcess::Wait(DWORD timeout_ms) {
  if (!process_) return STILL_ACTIVE;
  if (::WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

void ChildProcess::Terminate() {
  if (!process_) return;
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 10000);
  }
  process_.reset();
  pid_ = 0;
}

namespace {

ScopedHandle MakeKitJob() {
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job && !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
    job.reset();
  return job;
}

}  // namespace

bool JoinKitJob(HANDLE process) {
  // Never closed before the process ends: closing it is what ends the
  // processes in it.
  static const ScopedHandle job = MakeKitJob();
  return job && ::AssignProcessToJobObject(job.get(), process);
}

std::wstring CopyProgramAs(const std::wstring& program, const std::wstring& folder, const std::wstring& image_name) {
  const std::wstring path = folder + L"\\" + image_name;
  if (FileExists(path)) return path;
  return CopyFileTo(BinPath(program), path) ? path : std::wstring();
}

std::wstring PuppetAs(const ScratchDir& dir, const std::wstring& image_name) {
  return CopyProgramAs(L"puppet.exe", dir.path(), image_name);
}

bool LoadLibraryInto(HANDLE process, const std::wstring& dll, HMODULE* module) {
  const SIZE_T bytes = (dll.size() + 1) * sizeof(wchar_t);
  void* remote = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote == nullptr) return false;
  DWORD loaded = 0;
  if (::WriteProcessMemory(process, remote, dll.c_str(), bytes, nullptr)) {
    // kernel32 sits at the same address in every process of the session, so
    // this process's LoadLibraryW is the child's too.
    auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(ExportOf("kernel32.dll", "LoadLibraryW"));
    const ScopedHandle thread(::CreateRemoteThread(process, nullptr, 0, load, remote, 0, nullptr));
    if (!thread || ::WaitForSingleObject(thread.get(), 30000) != WAIT_OBJECT_0 ||
        !::GetExitCodeThread(thread.get(), &loaded))
      loaded = 0;
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  // A 32-bit child's module address is the thread's whole exit code.
  if (module != nullptr) *module = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(loaded));
  return loaded != 0;
}

DWORD IdOfEndedProcess(const ScratchDir& dir, const std::wstring& image_name) {
  ChildProcess child;
  const std::wstring image = PuppetAs(dir, image_name);
  if (image.empty() || !child.Start(image, L"--exit=0", false)) return 0;
  const DWORD pid = child.pid();
  if (child.Wait() != 0) return 0;
  child.Terminate();  // closes the last handle
  return pid;
}

}  // namespace lumora::test
