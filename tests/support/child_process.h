// Real child processes for tests: the puppet (tests/programs/puppet.cpp)
// copied under any image name and steered from its command line.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"
#include "support/paths.h"

namespace lumora::test {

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

  // `image` is a full path; `arguments` follow the quoted path (written with
  // host_play/command_line.h). False (with
  // the Win32 error left in GetLastError) when the child could not start or
  // did not become ready within 20 s.
  bool Start(const std::wstring& image, const std::wstring& arguments, bool wait_ready = true);
  // Starts an exact command line, for tests of how a line is parsed.
  bool StartCommandLine(const std::wstring& command_line, bool wait_ready = true);
  // Starts one of the machine's Unix programs (a `Z:\bin\sh -c ...` line)
  // through Wine. Wine starts such a program neither suspended nor inside a
  // job, so it stays out of the kit's job: give it work that ends by itself.
  bool StartUnixCommandLine(const std::wstring& command_line);

  bool running() const { return static_cast<bool>(process_); }
  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_.get(); }  // weak
  // Waits for the child to end; its exit code, or STILL_ACTIVE on timeout.
  DWORD Wait(DWORD timeout_ms = 20000);
  void Terminate();

 private:
  ScopedHandle process_;
  DWORD pid_ = 0;
};

// `program` from the build folder copied into `folder` as `image_name`
// (reused when already there); the copy's full path, or empty when it could
// not be made.
std::wstring CopyProgramAs(const std::wstring& program, const std::wstring& folder, const std::wstring& image_name);
// The puppet copied into `dir` as `image_name`, in the same way.
std::wstring PuppetAs(const ScratchDir& dir, const std::wstring& image_name);

// Loads `dll` (a full path) into `process`, a child created suspended, by a
// thread of its own that runs LoadLibraryW there, before the child's first
// instruction; true when it loaded. `module` receives its address there.
bool LoadLibraryInto(HANDLE process, const std::wstring& dll, HMODULE* module = nullptr);

// The id of a puppet that has run to its end and whose last handle is
// closed, so that no snapshot lists it and it can no longer be opened; 0 if
// it did not run.
DWORD IdOfEndedProcess(const ScratchDir& dir, const std::wstring& image_name);

// Puts `process` (started suspended, before it can start any of its own) in
// this process's kit job, which ends every process in it when its last
// handle closes: when this process ends, however it ends. Their children
// join the job as they start. A test process that crashes then leaves no
// puppet behind holding the standard handles it inherited (CTest waits for
// those pipes to close). Every start of the kit goes through here; false
// when the job could not be made or joined. (This process itself stays out:
// Wine's server crashed here when a process of a kill-on-close job ended as
// the job's last member.)
bool JoinKitJob(HANDLE process);

}  // namespace lumora::test
