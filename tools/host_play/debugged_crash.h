// A child process started under the debugging API and stopped at its first
// exception other than the loader breakpoint (a real first-chance access
// violation), as the crashed process is when WER's host looks at it: the
// handles, the faulting thread, and real copies of the exception record and
// context. Being its debugger keeps the system's own error reporting away
// from the crash: the child never gets past that first chance.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"
#include "common/wer.h"

namespace lumora::host_play {

class DebuggedCrash {
 public:
  DebuggedCrash() = default;
  ~DebuggedCrash();  // ends the child if it still runs
  DebuggedCrash(const DebuggedCrash&) = delete;
  DebuggedCrash& operator=(const DebuggedCrash&) = delete;

  // Runs `"image" arguments` until its first exception other than the
  // loader breakpoint and debug-output lines. Must be called and destroyed
  // on the same thread (the debugging API ties the debuggee to it). False
  // when it did not start, or ended or did not crash within 20 s.
  //
  // Under Wine the process and thread handles of the debuggee's create
  // event stay open until this process ends (Windows closes them itself),
  // so count handles around the code under test, not around this object.
  bool Start(const std::wstring& image, const std::wstring& arguments);

  DWORD pid() const { return pid_; }
  DWORD tid() const { return tid_; }
  HANDLE process() const { return process_.get(); }  // weak
  HANDLE thread() const { return thread_.get(); }    // weak
  const EXCEPTION_RECORD& record() const { return record_; }
  const CONTEXT& context() const { return context_; }

  // The record WER's host would pass to the callbacks.
  WER_RUNTIME_EXCEPTION_INFORMATION WerInformation() const;

  // Ends the child and drains its debug events up to its exit.
  void Finish();

 private:
  // The program started under the debugger, not yet run; false when it
  // does not start.
  bool Launch(const std::wstring& image, const std::wstring& arguments);
  // The crash's event: the program kept stopped at it, its thread and
  // context taken; false (the program let go) when they cannot be.
  bool HoldAtCrash(const DEBUG_EVENT& event);

  ScopedHandle process_;
  ScopedHandle thread_;
  DWORD pid_ = 0;
  DWORD tid_ = 0;
  DEBUG_EVENT pending_ = {};
  bool stopped_ = false;
  EXCEPTION_RECORD record_ = {};
  CONTEXT context_ = {};
};

}  // namespace lumora::host_play
