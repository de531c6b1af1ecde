// A stand-in for Windows Error Reporting's host process. The crashing
// process starts it as its child (the puppet's --wer-host= action) and waits
// for it, as the crashed process is the parent of WER's real host:
//
//   wer_host.exe -pid=<crashed pid> -tid=<faulting thread> -ep=<address>
//                [-dll=<module path>] [-buffer=<characters>]
//
// -ep= is the address, in the crashed process, of the EXCEPTION_POINTERS its
// unhandled-exception filter received; -dll= defaults to lumorawer.dll
// beside this program; -buffer= is the size of the debugger-launch buffer it
// passes (1024 characters unless given). Like WER it then
//   1. opens the crashed process and thread and copies the exception record
//      and context out of the crashed process into a
//      WER_RUNTIME_EXCEPTION_INFORMATION;
//   2. plays WER's part with the shared host code
//      (tools/host_play/wer_host_play.h): loads the module, calls its three
//      callbacks by name in WER's order, fills the returned line
//      printf-style with the crashed process's id and an inheritable event's
//      handle, starts it with inherited handles (standard output passed on)
//      and waits for the event.
// A failure answer from the debugger-launch callback is WER's own reporting,
// as WER documents it: nothing is asked again and nothing is started.
//
// It prints what it does in plain lines starting with "[WER host] ", which
// tests read back:
//   host process <pid>
//   crashed process <pid> (<image>), thread <tid>: exception 0x<code> at 0x<address>
//   then the lines of PlayWerHost, among them
//     trace: <line>          each trace line of the module, tab and newline as \t \n
//   <callback> -> 0x<HRESULT>, claimed: yes|no          (and the other two callbacks)
//   not claimed: ... | stand aside: ... | failure answer: WER reverts to its default crash reporting; ...
//   command line (<size> characters with its zero): <line>
//   dump: <path>, <bytes> bytes, type 0x<MINIDUMP_TYPE from the dump's header>
//   dump files written for this crash: none | <names>
//   starting: <line with the placeholders filled in>
//   the event was signalled | the event was not signalled
//   it exited with code <n>
// It exits with 0 when it got that far, 2 when it could not play its part
// (bad arguments, process or module not available).
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "common/own_module.h"
#include "common/scoped_resource.h"
#include "common/wer.h"
#include "host_play/wer_host_play.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

namespace {

void Say(const std::wstring& text) { lumora::host_play::WriteOutputLine(L"[WER host] " + text); }

struct Arguments {
  DWORD pid = 0;
  DWORD tid = 0;
  ULONG_PTR pointers = 0;
  std::wstring dll;
  DWORD buffer = 1024;
};

bool ParseArguments(Arguments& out) {
  bool have_pid = false, have_tid = false, have_pointers = false;
  std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  if (!words.empty()) words.erase(words.begin());
  for (const std::wstring& word : words) {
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
    } else if (const wchar_t* v = value_of(L"-buffer=")) {
      out.buffer = std::wcstoul(v, nullptr, 0);
    }
  }
  if (out.dll.empty()) {
    const std::wstring path = lumora::GetRunningProgramPath();
    out.dll = path.substr(0, path.find_last_of(L'\\') + 1) + L"lumorawer.dll";
  }
  return have_pid && have_tid && have_pointers;
}

std::wstring ImageNameOf(HANDLE process) {
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process, 0, path, &size)) return L"?";
  std::wstring text(path, size);
  return text.substr(text.find_last_of(L'\\') + 1);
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
      lumora::host_play::HexDword(information.exceptionRecord.ExceptionCode) + L" at " +
      lumora::host_play::HexDword(
          static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(information.exceptionRecord.ExceptionAddress))));

  lumora::host_play::HostPlayOptions options;
  options.buffer_characters = arguments.buffer;
  const lumora::host_play::HostPlayResult result =
      lumora::host_play::PlayWerHost(arguments.dll, information, options, &Say);
  return result.played ? 0 : 2;
}

}  // namespace

int main() {
  Arguments arguments;
  if (!ParseArguments(arguments)) {
    Say(L"usage: wer_host.exe -pid=<pid> -tid=<tid> -ep=<address> [-dll=<path>] [-buffer=<characters>]");
    return 2;
  }
  Say(L"host process " + std::to_wstring(::GetCurrentProcessId()));
  return Run(arguments);
}
