// A stand-in for Windows Error Reporting's host process. The crashing
// process starts it as its child (the puppet's --wer-host= action) and waits
// for it, as the crashed process is the parent of WER's real host:
//
//   wer_host.exe -pid=<crashed pid> -tid=<faulting thread> -ep=<address>
//                [-dll=<module path>]
//
// -ep= is the address, in the crashed process, of the EXCEPTION_POINTERS its
// unhandled-exception filter received; -dll= defaults to lumorawer.dll
// beside this program. Like WER it then
//   1. opens the crashed process and thread and copies the exception record
//      and context out of the crashed process into a
//      WER_RUNTIME_EXCEPTION_INFORMATION;
//   2. loads the module and resolves its three callbacks by name;
//   3. asks it to claim the crash, calls the signature callback and, for a
//      claimed crash, the debugger-launch callback;
//   4. fills the two "%ld" of the returned command line printf-style with the
//      crashed process's id and an inheritable event's handle, starts the line with
//      inherited handles (standard output passed on), and waits for the
//      event.
// A debugger-launch answer of HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)
// is asked again once, with the size the module gave back.
//
// It prints what it does in plain lines starting with "[WER host] ", which
// tests read back:
//   host process <pid>
//   crashed process <pid> (<image>), thread <tid>: exception 0x<code> at 0x<address>
//     trace: <line>          each trace line of the module, tab and newline as \t \n
//   <callback> -> 0x<HRESULT>, claimed: yes|no          (and the other two callbacks)
//   not claimed: ...        nothing further is called
//   stand aside: buffer and size untouched; ...
//   command line (<size> characters with its zero): <line>
//   dump: <path>, <bytes> bytes, type 0x<MINIDUMP_TYPE from the dump's header>
//   dump files written for this crash: none | <names>
//   starting: <line with the placeholders filled in>
//   the event was signalled | the event was not signalled
//   it exited with code <n>
// It exits with 0 when it got that far, 2 when it could not play its part
// (bad arguments, process or module not available).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/wer.h"
#include "support/debugger_line.h"
#include "support/output_line.h"
#include "support/trace_capture.h"

namespace {

void Say(const std::wstring& text) { lumora::test::WriteOutputLine(L"[WER host] " + text); }

std::wstring YesNo(BOOL value) { return value ? L"yes" : L"no"; }

// Prints the trace lines written since the last call, tab and newline shown.
class TracePrinter {
 public:
  explicit TracePrinter(const lumora::test::ScopedTraceCapture& capture) : capture_(capture) {}
  void PrintNew() {
    const std::vector<std::wstring> lines = capture_.lines();
    for (; printed_ < lines.size(); ++printed_) {
      std::wstring shown;
      for (wchar_t c : lines[printed_]) {
        if (c == L'\t')
          shown += L"\\t";
        else if (c == L'\n')
          shown += L"\\n";
        else
          shown += c;
      }
      Say(L"  trace: " + shown);
    }
  }

 private:
  const lumora::test::ScopedTraceCapture& capture_;
  size_t printed_ = 0;
};

struct Arguments {
  DWORD pid = 0;
  DWORD tid = 0;
  ULONG_PTR pointers = 0;
  std::wstring dll;
};

// Words of the command line after the program's own name; a word may be
// wrapped in double quotes to hold blanks.
std::vector<std::wstring> Words() {
  std::vector<std::wstring> words;
  const wchar_t* at = ::GetCommandLineW();
  while (*at != L'\0') {
    while (*at == L' ' || *at == L'\t') ++at;
    if (*at == L'\0') break;
    std::wstring word;
    bool quoted = false;
    for (; *at != L'\0' && (quoted || (*at != L' ' && *at != L'\t')); ++at) {
      if (*at == L'"')
        quoted = !quoted;
      else
        word += *at;
    }
    words.push_back(word);
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool ParseArguments(Arguments& out) {
  bool have_pid = false, have_tid = false, have_pointers = false;
  for (const std::wstring& word : Words()) {
    auto value_of = [&](const wchar_t* prefix) -> const wchar_t* {
      const size_t length = std::wcslen(prefix);
      return word.compare(0, length, prefix) == 0 ? word.c_str() + length : nullptr;
    };
    if (const wchar_t* v = value_of(L"-pid=")) {
      out.pid = std::wcstoul(v, nullptr, 0);
      have_pid = true;
    } else if (const wchar_t* v = value_of(L"-tid=")) {
      out.tid = std::wcstoul(v, nullptr, 0);
      have_tid = true;
    } else if (const wchar_t* v = value_of(L"-ep=")) {
      out.pointers = std::wcstoul(v, nullptr, 0);
      have_pointers = true;
    } else if (const wchar_t* v = value_of(L"-dll=")) {
      out.dll = v;
    }
  }
  if (out.dll.empty()) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    out.dll = path.substr(0, path.find_last_of(L'\\') + 1) + L"lumorawer.dll";
  }
  return have_pid && have_tid && have_pointers;
}

std::wstring TempDirectory() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  return length > 0 && length <= MAX_PATH ? std::wstring(temp) : std::wstring();
}

// The dump files in the temporary directory, each with its last write.
std::map<std::wstring, ULONGLONG> DumpFilesInTemp() {
  std::map<std::wstring, ULONGLONG> files;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((TempDirectory() + L"*.dmp").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    files[data.cFileName] =
        (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return files;
}

// Dump files that are new or were written again since `before`.
std::wstring DumpFilesWrittenSince(const std::map<std::wstring, ULONGLONG>& before) {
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

void DescribeDump(const std::wstring& name) {
  if (name.empty()) {
    Say(L"dump: the command line names no dump file");
    return;
  }
  const std::wstring path = TempDirectory() + name;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Say(L"dump: " + path + L" was not written");
    return;
  }
  unsigned char header[32] = {};
  DWORD read = 0;
  const BOOL got = ::ReadFile(file, header, sizeof(header), &read, nullptr);
  const DWORD size = ::GetFileSize(file, nullptr);
  ::CloseHandle(file);
  if (!got || read < sizeof(header) || std::memcmp(header, "MDMP", 4) != 0) {
    Say(L"dump: " + path + L", " + std::to_wstring(size) + L" bytes, not a minidump");
    return;
  }
  DWORD type = 0;
  std::memcpy(&type, header + 24, sizeof(type));  // MINIDUMP_HEADER.Flags: the MINIDUMP_TYPE written
  Say(L"dump: " + path + L", " + std::to_wstring(size) + L" bytes, type " + lumora::test::HexDword(type));
}

// The command line with its two "%ld" filled in, printf-style, as WER fills
// them: the line is the format.
std::wstring FillPlaceholders(const std::wstring& line, DWORD pid, HANDLE event) {
  return lumora::test::FillAsWerDoes(line, pid, event);
}

HANDLE InheritableStdHandle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

void StartDebugger(const std::wstring& command_line, DWORD crashed_pid) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    Say(L"could not create the event (error " + std::to_wstring(::GetLastError()) + L")");
    return;
  }
  std::wstring line = FillPlaceholders(command_line, crashed_pid, event);
  Say(L"starting: " + line);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = InheritableStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = InheritableStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = InheritableStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    Say(L"could not start it (error " + std::to_wstring(::GetLastError()) + L")");
    ::CloseHandle(event);
    return;
  }
  ::CloseHandle(started.hThread);
  Say(L"started process " + std::to_wstring(started.dwProcessId) + L"; waiting for its event");
  HANDLE waits[2] = {event, started.hProcess};
  ::WaitForMultipleObjects(2, waits, FALSE, 30000);
  // Let it finish its say before this host speaks again.
  DWORD code = STILL_ACTIVE;
  if (::WaitForSingleObject(started.hProcess, 30000) == WAIT_OBJECT_0) ::GetExitCodeProcess(started.hProcess, &code);
  Say(::WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? L"the event was signalled" : L"the event was not signalled");
  Say(code == STILL_ACTIVE ? std::wstring(L"it is still running") : L"it exited with code " + std::to_wstring(code));
  ::CloseHandle(started.hProcess);
  ::CloseHandle(event);
}

std::wstring ImageNameOf(HANDLE process) {
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process, 0, path, &size)) return L"?";
  std::wstring text(path, size);
  return text.substr(text.find_last_of(L'\\') + 1);
}

constexpr DWORD kBufferPattern = 0x2592;  // what WER's buffer holds before the call, to see what was written

// WER's part once the module is loaded: the three callbacks in its order,
// then the debugger the module names. The same exit codes as main's.
int CallModule(HMODULE module, WER_RUNTIME_EXCEPTION_INFORMATION& information, DWORD crashed_pid, TracePrinter& trace) {
  auto claim = reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_EVENT>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventCallback")));
  auto signature = reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_EVENT_SIGNATURE>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventSignatureCallback")));
  auto launch = reinterpret_cast<PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH>(
      reinterpret_cast<void*>(::GetProcAddress(module, "OutOfProcessExceptionEventDebuggerLaunchCallback")));
  if (claim == nullptr || signature == nullptr || launch == nullptr) {
    Say(L"the module lacks one of the three callbacks");
    return 2;
  }

  wchar_t event_name[64] = {};
  DWORD event_name_size = 64;
  DWORD signature_count = 0;
  BOOL claimed = FALSE;
  HRESULT result = claim(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count);
  trace.PrintNew();
  Say(L"OutOfProcessExceptionEventCallback -> " + lumora::test::HexDword(static_cast<DWORD>(result)) + L", claimed: " +
      YesNo(claimed));
  if (!claimed) {
    Say(L"not claimed: WER goes on with its own handling; no further callbacks");
    return 0;
  }

  wchar_t name[64] = {};
  wchar_t value[260] = {};
  DWORD name_size = 64;
  DWORD value_size = 260;
  result = signature(nullptr, &information, 0, name, &name_size, value, &value_size);
  trace.PrintNew();
  Say(L"OutOfProcessExceptionEventSignatureCallback(index 0) -> " + lumora::test::HexDword(static_cast<DWORD>(result)));

  const std::map<std::wstring, ULONGLONG> dumps_before = DumpFilesInTemp();
  std::vector<wchar_t> buffer(1024, static_cast<wchar_t>(kBufferPattern));
  DWORD size = static_cast<DWORD>(buffer.size());
  BOOL custom = FALSE;
  BOOL autolaunch = FALSE;
  result = launch(nullptr, &information, &custom, buffer.data(), &size, &autolaunch);
  trace.PrintNew();
  if (result == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)) {
    Say(L"OutOfProcessExceptionEventDebuggerLaunchCallback -> " + lumora::test::HexDword(static_cast<DWORD>(result)) +
        L" (buffer too small, " + std::to_wstring(size) + L" characters needed); asking again with that size");
    buffer.assign(size, static_cast<wchar_t>(kBufferPattern));
    result = launch(nullptr, &information, &custom, buffer.data(), &size, &autolaunch);
    trace.PrintNew();
  }
  Say(L"OutOfProcessExceptionEventDebuggerLaunchCallback -> " + lumora::test::HexDword(static_cast<DWORD>(result)) +
      L", custom debugger: " + YesNo(custom) + L", autolaunch: " + YesNo(autolaunch));

  bool untouched = size == buffer.size();
  for (wchar_t c : buffer) untouched = untouched && c == static_cast<wchar_t>(kBufferPattern);
  if (untouched && SUCCEEDED(result)) {
    Say(L"stand aside: buffer and size untouched; no debugger to start");
    Say(L"dump files written for this crash: " + DumpFilesWrittenSince(dumps_before));
    return 0;
  }
  if (FAILED(result) || size == 0 || size > buffer.size() || buffer[size - 1] != L'\0') {
    Say(L"no usable command line came back (size " + std::to_wstring(size) + L")");
    return 0;
  }
  const std::wstring command_line(buffer.data());
  Say(L"command line (" + std::to_wstring(size) + L" characters with its zero): " + command_line);
  DescribeDump(DumpNameOf(command_line));
  Say(L"dump files written for this crash: " + DumpFilesWrittenSince(dumps_before));
  if (command_line.empty()) {
    Say(L"empty command line: nothing to start");
    return 0;
  }
  StartDebugger(command_line, crashed_pid);
  return 0;
}

int Run(const Arguments& arguments) {
  const lumora::ScopedHandle process_owner(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, arguments.pid));
  const lumora::ScopedHandle thread_owner(::OpenThread(THREAD_ALL_ACCESS, FALSE, arguments.tid));
  const HANDLE process = process_owner.get();
  const HANDLE thread = thread_owner.get();
  if (process == nullptr || thread == nullptr) {
    Say(L"could not open the crashed process or its thread (error " + std::to_wstring(::GetLastError()) + L")");
    return 2;
  }

  // WER's record lives in the host for as long as the host handles the
  // crash: the reporter reads it from here through the command line's -exp=.
  static WER_RUNTIME_EXCEPTION_INFORMATION information = {};
  information.dwSize = sizeof(information);
  information.hProcess = process;
  information.hThread = thread;
  information.bIsFatal = TRUE;
  EXCEPTION_POINTERS pointers = {};
  SIZE_T read = 0;
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(arguments.pointers), &pointers, sizeof(pointers),
                           &read) ||
      !::ReadProcessMemory(process, pointers.ExceptionRecord, &information.exceptionRecord,
                           sizeof(information.exceptionRecord), &read) ||
      !::ReadProcessMemory(process, pointers.ContextRecord, &information.context, sizeof(information.context), &read)) {
    Say(L"could not read the exception from the crashed process (error " + std::to_wstring(::GetLastError()) + L")");
    return 2;
  }
  Say(L"crashed process " + std::to_wstring(arguments.pid) + L" (" + ImageNameOf(process) + L"), thread " +
      std::to_wstring(arguments.tid) + L": exception " +
      lumora::test::HexDword(information.exceptionRecord.ExceptionCode) + L" at " +
      lumora::test::HexDword(
          static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(information.exceptionRecord.ExceptionAddress))));

  // Installed before the load, so that DllMain's line is seen too.
  lumora::test::ScopedTraceCapture capture;
  TracePrinter trace(capture);
  Say(L"loading " + arguments.dll);
  HMODULE module = ::LoadLibraryW(arguments.dll.c_str());
  trace.PrintNew();
  if (module == nullptr) {
    Say(L"could not load it (error " + std::to_wstring(::GetLastError()) + L")");
    return 2;
  }
  const int code = CallModule(module, information, arguments.pid, trace);
  Say(L"unloading the module");
  ::FreeLibrary(module);
  trace.PrintNew();
  return code;
}

}  // namespace

int main() {
  Arguments arguments;
  if (!ParseArguments(arguments)) {
    Say(L"usage: wer_host.exe -pid=<pid> -tid=<tid> -ep=<address> [-dll=<path>]");
    return 2;
  }
  Say(L"host process " + std::to_wstring(::GetCurrentProcessId()));
  return Run(arguments);
}
