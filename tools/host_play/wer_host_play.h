// WER's part in a crash, played for a real crashed process: the module
// loaded by its full path, its three callbacks resolved by name and called
// in WER's order with the real record and context, and the line it hands
// back filled the way WER fills it and started.
//
// WER's documented contract, followed here rather than what the module
// expects of it: the debugger-launch callback's buffer is passed once, with
// the size WER chose; any answer other than S_OK means WER's own crash
// reporting ("If you return other failure codes, WER reverts to its default
// crash reporting behavior"), and nothing is asked again. The line follows
// the AeDebug protocol: it is the format, and the crashed process's id and
// an event handle are its two "%ld" arguments.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/proc_address.h"
#include "common/wer.h"

namespace lumora::host_play {

struct HostPlayOptions {
  DWORD buffer_characters = 1024;  // the debugger-launch buffer, in characters
  bool launch = true;              // start the filled line (with inherited standard handles)
  DWORD launch_wait_ms = 30000;    // for the event, then again for the started program's exit
  HANDLE launch_output = nullptr;  // the started program's output and error; null: this process's output  // weak
  // Asked before the filled line is started: false leaves it unstarted (the
  // caller says why). Null: every line is started.
  std::function<bool(const std::wstring& command_line)> may_start;
};

struct HostPlayResult {
  bool played = false;  // the module loaded and has the three callbacks
  bool claimed = false;
  bool launch_called = false;
  HRESULT launch_result = S_OK;
  bool wer_default = false;  // a failure answer: WER reports the crash itself
  bool stood_aside = false;  // S_OK with buffer and size untouched
  bool buffer_untouched = false;
  DWORD size_back = 0;        // *pchDebuggerLaunch after the call
  std::wstring command_line;  // as the module wrote it (valid when S_OK wrote one)
  std::wstring fill_problem;  // why WER's printf-style filling would garble it; empty when it would not
  std::wstring filled;        // the line as WER would start it
  std::wstring dump_path;     // the file the line names, in the temporary directory
  bool dump_exists = false;
  bool dump_is_minidump = false;
  DWORD dump_bytes = 0;
  DWORD dump_type = 0;              // MINIDUMP_HEADER.Flags: the MINIDUMP_TYPE written
  std::wstring dump_files_written;  // "none" or the names, for this crash
  std::vector<std::wstring> trace;  // the module's trace lines, tab and newline shown as \t \n
  bool started = false;
  DWORD started_pid = 0;
  bool event_signalled = false;
  DWORD exit_code = STILL_ACTIVE;
};

// Receives each line of what the host does, as it happens.
using HostSay = std::function<void(const std::wstring&)>;

// Plays WER's host for the crash in `information` (which must outlive the
// started reporter's reading of it: the line hands out its address, so keep
// it in static storage). The module is loaded and freed inside this call.
// Lines go to `say`:
//   loading <path> | could not load it (error <n>)
//     trace: <line>            each trace line of the module
//   <callback> -> 0x<HRESULT>, ...
//   not claimed: ... | stand aside: ... | failure answer: ... | command line (...): <line>
//   dump: ... ; dump files written for this crash: ...
//   WER would start: <filled line> | the line cannot be filled as WER fills it: <why>
//   starting: ... ; started process <pid> ... ; the event was (not) signalled; it exited with code <n>
HostPlayResult PlayWerHost(const std::wstring& dll_path, WER_RUNTIME_EXCEPTION_INFORMATION& information,
                           const HostPlayOptions& options, const HostSay& say);

// The line with its placeholders filled printf-style, as WER fills an AeDebug
// line: `line` is the format, `pid` and `event` its two long arguments. Empty
// with `problem` set when the line holds a conversion other than "%ld" and
// "%%", or more than two "%ld": WER would read arguments it never passed.
std::wstring FillLikeWer(const std::wstring& line, DWORD pid, HANDLE event, std::wstring* problem);

inline constexpr char kOwnershipExport[] = "OutOfProcessExceptionEventCallback";
inline constexpr char kSignatureExport[] = "OutOfProcessExceptionEventSignatureCallback";
inline constexpr char kLaunchExport[] = "OutOfProcessExceptionEventDebuggerLaunchCallback";
// The three, in the order WER calls them.
inline constexpr const char* kWerExports[3] = {kOwnershipExport, kSignatureExport, kLaunchExport};

// The module's three callbacks, found by name as WER finds them; each is
// null when the module does not export it.
struct WerCallbacks {
  PFN_WER_RUNTIME_EXCEPTION_EVENT ownership = nullptr;
  PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE signature = nullptr;
  PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH launch = nullptr;

  bool ok() const { return ownership != nullptr && signature != nullptr && launch != nullptr; }
};
WerCallbacks ResolveWerCallbacks(HMODULE module);

}  // namespace lumora::host_play
