// Real child processes for tests: the puppet (tests/programs/puppet.cpp)
// copied under any image name and steered from its command line.
#pragma once

#include <windows.h>

#include "common/wer.h"

#include <string>

namespace lumora::test {

// Quotes one command-line argument the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& argument);

// A running child. Start() returns once the child (or the leaf of a chain
// started with the puppet's --child) has reached its --wait, or at once with
// wait_ready false. The destructor terminates the child if it still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `image` is a full path; `arguments` follow the quoted path. False (with
  // the Win32 error left in GetLastError) when the child could not start or
  // did not become ready within 20 s.
  bool Start(const std::wstring& image, const std::wstring& arguments, bool wait_ready = true);
  // Starts an exact command line, for tests of how a line is parsed.
  bool StartCommandLine(const std::wstring& command_line, bool wait_ready = true);

  bool running() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_; }  // weak
  // Waits for the child to end; its exit code, or STILL_ACTIVE on timeout.
  DWORD Wait(DWORD timeout_ms = 20000);
  void Terminate();

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A child started under the debugger and stopped at its first-chance crash,
// as the crashed process is when WER's host looks at it: the handles, the
// faulting thread, and real copies of the exception record and context.
//
// Under Wine the process and thread handles of the debuggee's create event
// stay open until the test process ends (Windows closes them itself), so
// count handles around the code under test, not around this object.
class CrashedProcess {
 public:
  CrashedProcess() = default;
  ~CrashedProcess();
  CrashedProcess(const CrashedProcess&) = delete;
  CrashedProcess& operator=(const CrashedProcess&) = delete;

  // Runs `image arguments` until its first exception other than the loader
  // breakpoint (the puppet's --crash gives 0xC0000005). Must be called and
  // destroyed on the same thread. False when it did not start or ended
  // without crashing within 20 s.
  bool Start(const std::wstring& image, const std::wstring& arguments);

  DWORD pid() const { return pid_; }
  DWORD tid() const { return tid_; }
  HANDLE process() const { return process_; }  // weak
  HANDLE thread() const { return thread_; }    // weak
  const EXCEPTION_RECORD& record() const { return record_; }
  const CONTEXT& context() const { return context_; }

  // The record WER's host would pass to the callbacks.
  WER_RUNTIME_EXCEPTION_INFORMATION WerInformation() const;

 private:
  void Finish();

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD pid_ = 0;
  DWORD tid_ = 0;
  DEBUG_EVENT pending_ = {};
  bool stopped_ = false;
  EXCEPTION_RECORD record_ = {};
  CONTEXT context_ = {};
};

}  // namespace lumora::test
