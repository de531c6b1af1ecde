#include <windows.h>

#include "callbacks/debugger_launch.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "callbacks/crash_ownership.h"
#include "callbacks/crash_state_block.h"
#include "dump/dump_file.h"
#include "dump/minidump_writer.h"
#include "reporter/reporter_command_line.h"

namespace lumora {

EXCEPTION_POINTERS CrashExceptionPointers = {};

HRESULT RunDebuggerLaunchSequence(const WER_RUNTIME_EXCEPTION_INFORMATION& information, BOOL* is_custom_debugger,
                                  PWSTR debugger_launch, PDWORD debugger_launch_size, BOOL* is_debugger_autolaunch) {
  // WER reads both flags whatever else happens, so they are settled before
  // anything can stop the sequence.
  *is_custom_debugger = TRUE;
  *is_debugger_autolaunch = TRUE;

  // A suite process that reports the crash itself wants neither a dump nor
  // a second reporter; WER's buffer and size stay as it passed them.
  if (IsCrashHandledInProcess()) return S_OK;

  // The reporter is worth starting even without a dump: it still learns of
  // the crash, so a failed write does not stop the command line.
  WriteCrashMinidump(information);

  // The reporter reads these two addresses out of this process, so they
  // point at WER's own copy of the record, which outlives this call.
  CrashExceptionPointers.ExceptionRecord = const_cast<EXCEPTION_RECORD*>(&information.exceptionRecord);
  CrashExceptionPointers.ContextRecord = const_cast<CONTEXT*>(&information.context);

  const std::wstring dump_file_name = TakeDumpFileNameForReporter();
  const DWORD thread_id = ::GetThreadId(information.hThread);
  const DWORD process_id = ::GetProcessId(information.hProcess);
  const DWORD exception_address =
      static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(information.exceptionRecord.ExceptionAddress));
  // Every claim decision of this crash (the ownership callback's, the walk's
  // above) is behind us, so the flag says by now whether an installer died.
  const std::wstring command_line = BuildReporterCommandLine(
      process_id, thread_id, exception_address, &CrashExceptionPointers, dump_file_name, InstallerCrashFlag);

  // Everything that can throw is behind us: from here on WER's buffer is
  // written whole or not at all. A cut-off line would start some other
  // program, so a buffer that is too small gets nothing but the size it
  // would take, the way WER modules answer a short buffer.
  const DWORD capacity = *debugger_launch_size;
  const std::size_t needed = command_line.size() + 1;
  if (needed > capacity) {
    *debugger_launch_size = static_cast<DWORD>(needed);
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(debugger_launch, command_line.c_str(), needed * sizeof(wchar_t));
  *debugger_launch_size = static_cast<DWORD>(needed);
  return S_OK;
}

}  // namespace lumora
