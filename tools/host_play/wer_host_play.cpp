#include <windows.h>

#include "host_play/wer_host_play.h"

#include <cwchar>
#include <type_traits>

#include "common/scoped_resource.h"
#include "host_play/dump_files.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"
#include "host_play/trace_capture.h"

namespace lumora::host_play {

namespace {

std::wstring YesNo(BOOL value) { return value ? L"yes" : L"no"; }

std::wstring Shown(const std::wstring& line) {
  std::wstring shown;
  for (wchar_t c : line) {
    if (c == L'\t')
      shown += L"\\t";
    else if (c == L'\n')
      shown += L"\\n";
    else
      shown += c;
  }
  return shown;
}

// Hands on the trace lines written since the last call.
class TracePrinter {
 public:
  TracePrinter(const ScopedTraceCapture& capture, HostPlayResult& result, const HostSay& say)
      : capture_(capture), result_(result), say_(say) {}
  void PrintNew() {
    const std::vector<std::wstring> lines = capture_.lines();
    for (; printed_ < lines.size(); ++printed_) {
      result_.trace.push_back(Shown(lines[printed_]));
      say_(L"  trace: " + result_.trace.back());
    }
  }

 private:
  const ScopedTraceCapture& capture_;
  HostPlayResult& result_;
  const HostSay& say_;
  size_t printed_ = 0;
};

// Dump files that are new or were written again since `before`.
std::wstring DumpFilesWrittenSince(const DumpFiles& before) {
  std::wstring names;
  for (const auto& [name, written] : DumpFilesInTemp()) {
    const auto earlier = before.find(name);
    if (earlier != before.end() && earlier->second == written) continue;
    if (!names.empty()) names += L", ";
    names += name;
  }
  return names.empty() ? L"none" : names;
}

// The value of "-werdumpname=" in a command line (both forms carry it).
std::wstring DumpNameOf(const std::wstring& command_line) {
  const std::wstring key = L"-werdumpname=";
  const size_t at = command_line.find(key);
  if (at == std::wstring::npos) return {};
  const size_t start = at + key.size();
  const size_t end = command_line.find(L' ', start);
  return command_line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

void DescribeDump(const std::wstring& name, HostPlayResult& result, const HostSay& say) {
  if (name.empty()) {
    say(L"dump: the command line names no dump file");
    return;
  }
  result.dump_path = TempDirectory() + name;
  const MinidumpHeaderFacts header = ReadMinidumpHeader(result.dump_path);
  if (!header.opened) {
    say(L"dump: " + result.dump_path + L" was not written");
    return;
  }
  result.dump_exists = true;
  result.dump_bytes = header.bytes;
  if (!header.is_minidump) {
    say(L"dump: " + result.dump_path + L", " + std::to_wstring(result.dump_bytes) + L" bytes, not a minidump");
    return;
  }
  result.dump_is_minidump = true;
  result.dump_type = header.type;
  say(L"dump: " + result.dump_path + L", " + std::to_wstring(result.dump_bytes) + L" bytes, type " +
      HexDword(result.dump_type));
}

HANDLE InheritableStdHandle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

void StartDebugger(const std::wstring& command_line, DWORD crashed_pid, const HostPlayOptions& options,
                   HostPlayResult& result, const HostSay& say) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const ScopedHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  if (!event) {
    say(L"could not create the event (error " + std::to_wstring(::GetLastError()) + L")");
    return;
  }
  std::wstring problem;
  std::wstring line = FillLikeWer(command_line, crashed_pid, event.get(), &problem);
  if (line.empty()) {
    result.fill_problem = problem;
    say(L"the line cannot be filled as WER fills it: " + problem + L"; nothing started");
    return;
  }
  result.filled = line;
  say(L"starting: " + line);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = InheritableStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = InheritableStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = InheritableStdHandle(STD_ERROR_HANDLE);
  if (options.launch_output != nullptr) {
    ::SetHandleInformation(options.launch_output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.hStdOutput = startup.hStdError = options.launch_output;
  }
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    say(L"could not start it (error " + std::to_wstring(::GetLastError()) + L")");
    return;
  }
  ScopedHandle thread(started.hThread);
  const ScopedHandle process(started.hProcess);
  result.started = true;
  result.started_pid = started.dwProcessId;
  say(L"started process " + std::to_wstring(started.dwProcessId) + L"; waiting for its event");
  HANDLE waits[2] = {event.get(), process.get()};
  ::WaitForMultipleObjects(2, waits, FALSE, options.launch_wait_ms);
  // Let it finish its say before this host speaks again.
  if (::WaitForSingleObject(process.get(), options.launch_wait_ms) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.get(), &result.exit_code);
  result.event_signalled = ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
  say(result.event_signalled ? L"the event was signalled" : L"the event was not signalled");
  say(result.exit_code == STILL_ACTIVE ? std::wstring(L"it is still running")
                                       : L"it exited with code " + std::to_wstring(result.exit_code));
}

constexpr wchar_t kBufferPattern =
    static_cast<wchar_t>(0x2592);  // WER's buffer before the call: shows what was written

void CallModule(HMODULE module, WER_RUNTIME_EXCEPTION_INFORMATION& information, const HostPlayOptions& options,
                HostPlayResult& result, TracePrinter& trace, const HostSay& say) {
  const WerCallbacks callbacks = ResolveWerCallbacks(module);
  if (!callbacks.ok()) {
    say(L"the module lacks one of the three callbacks");
    return;
  }
  result.played = true;
  const DWORD crashed_pid = ::GetProcessId(information.hProcess);

  wchar_t event_name[64] = {};
  DWORD event_name_size = 64;
  DWORD signature_count = 0;
  BOOL claimed = FALSE;
  HRESULT answer = callbacks.ownership(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count);
  trace.PrintNew();
  result.claimed = SUCCEEDED(answer) && claimed;
  say(L"OutOfProcessExceptionEventCallback -> " + HexDword(static_cast<DWORD>(answer)) + L", claimed: " +
      YesNo(claimed));
  if (!result.claimed) {
    say(L"not claimed: WER goes on with its own handling; no further callbacks");
    return;
  }

  wchar_t name[64] = {};
  wchar_t value[260] = {};
  DWORD name_size = 64;
  DWORD value_size = 260;
  answer = callbacks.signature(nullptr, &information, 0, name, &name_size, value, &value_size);
  trace.PrintNew();
  say(L"OutOfProcessExceptionEventSignatureCallback(index 0) -> " + HexDword(static_cast<DWORD>(answer)));

  const DumpFiles dumps_before = DumpFilesInTemp();
  std::vector<wchar_t> buffer(options.buffer_characters == 0 ? 1 : options.buffer_characters, kBufferPattern);
  DWORD size = options.buffer_characters;
  BOOL custom = FALSE;
  BOOL autolaunch = FALSE;
  say(L"debugger-launch buffer: " + std::to_wstring(options.buffer_characters) + L" characters");
  answer = callbacks.launch(nullptr, &information, &custom, buffer.data(), &size, &autolaunch);
  trace.PrintNew();
  result.launch_called = true;
  result.launch_result = answer;
  result.size_back = size;
  say(L"OutOfProcessExceptionEventDebuggerLaunchCallback -> " + HexDword(static_cast<DWORD>(answer)) +
      L", custom debugger: " + YesNo(custom) + L", autolaunch: " + YesNo(autolaunch));

  bool untouched = true;
  for (wchar_t c : buffer) untouched = untouched && c == kBufferPattern;
  result.buffer_untouched = untouched;
  if (answer != S_OK) {
    // WER's reference: "If you return other failure codes, WER reverts to
    // its default crash reporting behavior." It asks nothing again.
    result.wer_default = true;
    say(L"failure answer: WER reverts to its default crash reporting; no debugger is started (buffer " +
        std::wstring(untouched ? L"untouched" : L"written") + L", size given back " + std::to_wstring(size) + L")");
    say(L"dump files written for this crash: " + DumpFilesWrittenSince(dumps_before));
    return;
  }
  if (untouched && size == options.buffer_characters) {
    result.stood_aside = true;
    say(L"stand aside: buffer and size untouched; no debugger to start");
    say(L"dump files written for this crash: " + DumpFilesWrittenSince(dumps_before));
    return;
  }
  if (!custom) {
    say(L"no custom debugger asked for: WER starts its default debugger, if any");
    return;
  }
  if (size == 0 || size > buffer.size() || buffer[size - 1] != L'\0') {
    say(L"no usable command line came back (size " + std::to_wstring(size) + L")");
    return;
  }
  result.command_line.assign(buffer.data(), size - 1);
  say(L"command line (" + std::to_wstring(size) + L" characters with its zero): " + result.command_line);
  DescribeDump(DumpNameOf(result.command_line), result, say);
  say(L"dump files written for this crash: " + DumpFilesWrittenSince(dumps_before));
  if (result.command_line.empty()) {
    say(L"empty command line: nothing to start");
    return;
  }
  if (options.launch && options.may_start && !options.may_start(result.command_line)) {
    say(L"not started: the caller refused the line");
    return;
  }
  if (options.launch) {
    StartDebugger(result.command_line, crashed_pid, options, result, say);
    return;
  }
  // Not started: shown as WER would start it, with placeholder values.
  std::wstring problem;
  result.filled = FillLikeWer(result.command_line, crashed_pid, reinterpret_cast<HANDLE>(0x1234), &problem);
  result.fill_problem = problem;
  if (result.filled.empty())
    say(L"the line cannot be filled as WER fills it: " + problem);
  else
    say(L"WER would start: " + result.filled + L" (event handle shown as 4660)");
}

}  // namespace

WerCallbacks ResolveWerCallbacks(HMODULE module) {
  WerCallbacks callbacks;
  callbacks.ownership = ProcAddress<std::remove_pointer_t<PFN_WER_RUNTIME_EXCEPTION_EVENT>>(module, kOwnershipExport);
  callbacks.signature =
      ProcAddress<std::remove_pointer_t<PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE>>(module, kSignatureExport);
  callbacks.launch =
      ProcAddress<std::remove_pointer_t<PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH>>(module, kLaunchExport);
  return callbacks;
}

std::wstring FillLikeWer(const std::wstring& line, DWORD pid, HANDLE event, std::wstring* problem) {
  // The text is checked before it is used as a format: a conversion WER
  // passes no argument for would read whatever lies on its stack.
  int arguments = 0;
  for (size_t at = line.find(L'%'); at != std::wstring::npos; at = line.find(L'%', at)) {
    if (line.compare(at, 2, L"%%") == 0) {
      at += 2;
    } else if (line.compare(at, 3, L"%ld") == 0) {
      ++arguments;
      at += 3;
    } else {
      if (problem)
        *problem = L"\"" + line.substr(at, 3) + L"\" at character " + std::to_wstring(at + 1) +
                   L" is a conversion WER has no argument for";
      return {};
    }
  }
  if (arguments > 2) {
    if (problem) *problem = std::to_wstring(arguments) + L" \"%ld\", and WER passes two values";
    return {};
  }
  std::vector<wchar_t> filled(line.size() + 2 * 12 + 1, L'\0');
  const long pid_value = static_cast<long>(pid);
  const long event_value = static_cast<long>(reinterpret_cast<ULONG_PTR>(event));
  const int length = std::swprintf(filled.data(), filled.size(), line.c_str(), pid_value, event_value);
  if (length < 0) {
    if (problem) *problem = L"the C runtime could not format it";
    return {};
  }
  if (problem) problem->clear();
  return std::wstring(filled.data(), static_cast<size_t>(length));
}

HostPlayResult PlayWerHost(const std::wstring& dll_path, WER_RUNTIME_EXCEPTION_INFORMATION& information,
                           const HostPlayOptions& options, const HostSay& say) {
  HostPlayResult result;
  // Installed before the load, so that DllMain's line is seen too.
  ScopedTraceCapture capture;
  TracePrinter trace(capture, result, say);
  say(L"loading " + dll_path);
  ScopedModule module(::LoadLibraryW(dll_path.c_str()));
  trace.PrintNew();
  if (!module) {
    say(L"could not load it (error " + std::to_wstring(::GetLastError()) + L")");
    return result;
  }
  CallModule(module.get(), information, options, result, trace, say);
  say(L"unloading the module");
  module.reset();
  trace.PrintNew();
  return result;
}

}  // namespace lumora::host_play
