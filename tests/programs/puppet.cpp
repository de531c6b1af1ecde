// A stand-in for the suite's processes (and for any other process): tests
// copy it under the image name they need (tavi.exe, setup.exe, other.exe,
// ...) and steer it with actions on its command line, done left to right.
// Words it does not know (a suite switch such as /gelm) are ignored.
//
//   --mutex          create the installer mutex "<own pid>installer"
//   --block=N        create the crash-state block for the own pid, byte 0 = N
//   --child <rest>   start <rest> as a command line, standard handles passed
//                    on, wait for it, exit with its code
//   --crash          write through a null pointer (0xC0000005)
//   --wait           signal readiness (LUMORA_PUPPET_READY), then sleep forever
//   --exit=N         exit now with code N
//   --wer-host=PATH  from now on an unhandled exception starts PATH (no blanks)
//                    as this process's child, the way a crash starts WER's host:
//                    PATH -pid=<own pid> -tid=<faulting thread> -ep=<address of
//                    the filter's EXCEPTION_POINTERS>, standard handles passed
//                    on; waits for it, then lets the process end. Says
//                    "[<image>] crashed: exception 0x<code> at 0x<address>" first.
//   --wer-host-arg=WORD  WORD (no blanks) is added to the host's line, e.g. -buffer=260
//   -crashdmp <switches>  act as the installer restarted by WER after its crash
//                    (the rest of the line: -pid= -tid= -exp= -module= -event=
//                    -werdumpname=): says "[<image>] restarted as <own path>",
//                    checks the dump (MDMP in the temporary directory), the
//                    crashed process and its thread, signals the event and exits
//                    with 0 when every check passed, 1 otherwise.
//   --corrupt=nul-at:K         a zero over character K of its own command line
//                    (the Length in its process parameters stays); K must lie
//                    before this word, which the puppet has already read past
//   --corrupt=cmdline-buffer:X CommandLine.Buffer of its process parameters := X
//   --corrupt=cmdline-length:N CommandLine.Length of its process parameters := N
//   --corrupt=cmdline-past-end CommandLine.Buffer := 8 bytes before the first
//                    address at which reading its own memory fails, Length := 32
//   --corrupt=parameters:X     the PEB's ProcessParameters := X; follow it with
//                    --crash (--wait reads the environment through them)
//   --corrupt=image-path       the FullDllName of its main module in its own
//                    loader list := the text of LUMORA_PUPPET_IMAGE_PATH (which
//                    may hold blanks and quotes), what another process reads
//                    as its executable's path through that list
//   --reserved-block the crash-state block for the own pid, created with
//                    SEC_RESERVE and nothing of it committed
//                    In --corrupt=, X is hexadecimal (0x1000), K and N decimal.
//
// Objects it creates live until the puppet exits.
#include <windows.h>

#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <utility>
#include <vector>

#include "callbacks/callbacks_internal.h"
#include "common/scoped_resource.h"
#include "lumora/wer_suite.h"
#include "support/fresh_module.h"
#include "common/own_module.h"
#include "host_play/command_line.h"
#include "host_play/dump_files.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace {

void SignalReady() {
  wchar_t name[256] = {};
  if (::GetEnvironmentVariableW(L"LUMORA_PUPPET_READY", name, 256) == 0) return;
  const lumora::ScopedHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
  if (event) ::SetEvent(event.get());
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The suite's own side of the contract, through the suite-side header, as a
// real suite process would hold it: until the process exits.
void CreateInstallerMutex() {
  static lumora::suite::InstallerMutex mutex;
  mutex = lumora::suite::InstallerMutex::Acquire();
}

void CreateCrashStateBlock(int flag) {
  static lumora::suite::CrashStateBlock block;
  block = lumora::suite::CrashStateBlock::Create();
  block.SetHandled(flag != 0);
}

// Startup information that hands this process's standard handles to a
// child started with inheritance: a probe at the end of a chain prints to
// whatever the test gave the top of it.
STARTUPINFOW PassingStandardHandles() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD kinds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* slots[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    *slots[i] = ::GetStdHandle(kinds[i]);
    if (*slots[i] != nullptr && *slots[i] != INVALID_HANDLE_VALUE)
      ::SetHandleInformation(*slots[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return startup;
}

DWORD RunChild(const wchar_t* command_line) {
  std::wstring line(command_line);
  STARTUPINFOW startup = PassingStandardHandles();
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    return 0xFFFF;
  const lumora::ScopedHandle thread(info.hThread);
  const lumora::ScopedHandle process(info.hProcess);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

[[noreturn]] void Crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  ::ExitProcess(3);
}

// What --wer-host= and -crashdmp print: "[<own image name>] <text>".
void SayLine(const std::wstring& text) {
  const std::wstring image = lumora::GetRunningProgramPath();
  lumora::host_play::WriteOutputLine(L"[" + image.substr(image.find_last_of(L'\\') + 1) + L"] " + text);
}

std::wstring g_wer_host;       // set by --wer-host=
std::wstring g_wer_host_args;  // added to by --wer-host-arg=

LONG WINAPI StartWerHost(EXCEPTION_POINTERS* pointers) {
  SayLine(L"crashed: exception " + lumora::host_play::HexDword(pointers->ExceptionRecord->ExceptionCode) + L" at " +
          lumora::host_play::HexDword(
              static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pointers->ExceptionRecord->ExceptionAddress))) +
          L"; starting the WER host");
  std::wstring line = L"\"" + g_wer_host + L"\" -pid=" + std::to_wstring(::GetCurrentProcessId()) + L" -tid=" +
                      std::to_wstring(::GetCurrentThreadId()) + L" -ep=" +
                      std::to_wstring(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(pointers))) +
                      g_wer_host_args;
  STARTUPINFOW startup = PassingStandardHandles();
  PROCESS_INFORMATION info = {};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    const lumora::ScopedHandle thread(info.hThread);
    const lumora::ScopedHandle host(info.hProcess);
    ::WaitForSingleObject(host.get(), INFINITE);
  } else {
    SayLine(L"could not start the WER host (error " + std::to_wstring(::GetLastError()) + L")");
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

// `switches` are the words after -crashdmp.
int RunAsRestartedInstaller(const std::vector<std::wstring>& switches) {
  SayLine(L"restarted as " + lumora::GetRunningProgramPath());
  std::wstring pid_text, tid_text, exp_text, module, event_text, dump_name;
  const std::pair<const wchar_t*, std::wstring*> fields[] = {{L"-pid=", &pid_text},     {L"-tid=", &tid_text},
                                                             {L"-exp=", &exp_text},     {L"-module=", &module},
                                                             {L"-event=", &event_text}, {L"-werdumpname=", &dump_name}};
  for (const std::wstring& word : switches) {
    for (const auto& field : fields) {
      if (StartsWith(word, field.first)) *field.second = word.substr(wcslen(field.first));
    }
  }
  int failures = 0;
  auto check = [&](bool passed, const std::wstring& what) {
    SayLine((passed ? L"ok: " : L"FAILED: ") + what);
    if (!passed) ++failures;
  };
  const DWORD pid = wcstoul(pid_text.c_str(), nullptr, 10);
  const DWORD tid = static_cast<DWORD>(wcstol(tid_text.c_str(), nullptr, 10));
  const DWORD address = static_cast<DWORD>(wcstol(exp_text.c_str(), nullptr, 10));
  check(module == L"installer", L"module " + module);
  SayLine(L"exception address: " + lumora::host_play::HexDword(address));

  const std::wstring dump = lumora::host_play::TempDirectory() + dump_name;
  check(!dump_name.empty() && lumora::host_play::ReadMinidumpHeader(dump).is_minidump,
        L"dump " + dump + L" is a minidump");

  const lumora::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  check(process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT,
        L"crashed process " + pid_text + L" is still there");
  const lumora::ScopedHandle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid));
  check(thread && ::GetProcessIdOfThread(thread.get()) == pid, L"thread " + tid_text + L" is its thread");

  HANDLE event = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wcstoul(event_text.c_str(), nullptr, 10)));
  check(event != nullptr && ::SetEvent(event), L"event signalled");
  SayLine(failures == 0 ? std::wstring(L"result: all checks passed")
                        : L"result: " + std::to_wstring(failures) + L" check(s) failed");
  return failures == 0 ? 0 : 1;
}

// The puppet's own PEB, found the way another process finds it, so that
// what the corruptions change is what such a process reads.
PEB* OwnPeb() {
  auto* query = lumora::ProcAddress<decltype(::NtQueryInformationProcess)>(::GetModuleHandleW(L"ntdll.dll"),
                                                                           "NtQueryInformationProcess");
  PROCESS_BASIC_INFORMATION information = {};
  if (query == nullptr ||
      query(::GetCurrentProcess(), ProcessBasicInformation, &information, sizeof(information), nullptr) < 0) {
    ::ExitProcess(5);
  }
  return information.PebBaseAddress;
}

UNICODE_STRING& OwnCommandLine() { return OwnPeb()->ProcessParameters->CommandLine; }

void* AddressFromHex(const wchar_t* text) {
  return reinterpret_cast<void*>(static_cast<ULONG_PTR>(wcstoul(text, nullptr, 16)));
}

void CorruptNulAt(const wchar_t* index_text) {
  const unsigned long index = wcstoul(index_text, nullptr, 10);
  UNICODE_STRING& line = OwnCommandLine();
  if (index < line.Length / sizeof(wchar_t)) line.Buffer[index] = L'\0';
}

bool ReadableHere(ULONG_PTR address, SIZE_T size) {
  BYTE bytes[64];
  return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address), bytes, size, nullptr) !=
         FALSE;
}

// The end of a region whose last bytes a memory read returns and whose
// next byte it does not: on Windows the first reserved or inaccessible
// region after a committed one; under Wine, where a read succeeds even on
// freed memory, the first address that nothing backs.
ULONG_PTR FirstUnreadableBoundary() {
  ULONG_PTR address = 0x10000;
  MEMORY_BASIC_INFORMATION region = {};
  while (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == sizeof(region)) {
    const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;
    if (ReadableHere(next - 8, 8) && !ReadableHere(next, 2)) return next;
    address = next;
  }
  return 0;
}

void CorruptImagePath() {
  static wchar_t text[512] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"LUMORA_PUPPET_IMAGE_PATH", text, 512);
  if (length == 0 || length >= 512) ::ExitProcess(6);
  const void* own_base = ::GetModuleHandleW(nullptr);
  LIST_ENTRY* head = &OwnPeb()->Ldr->InMemoryOrderModuleList;
  for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
    auto* entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
    if (entry->DllBase != own_base) continue;
    entry->FullDllName.Buffer = text;
    entry->FullDllName.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    entry->FullDllName.MaximumLength = static_cast<USHORT>((length + 1) * sizeof(wchar_t));
    return;
  }
  ::ExitProcess(6);
}

// A block that maps fine and has no readable byte: on Windows its first read
// faults. Made by hand rather than through the suite's header, which commits
// its block.
void CreateReservedCrashStateBlock() {
  static HANDLE mapping = nullptr;
  const lumora::suite::ObjectName name = lumora::suite::CrashStateBlockName(::GetCurrentProcessId());
  mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0,
                                 lumora::suite::kCrashStateBlockSize, name.text);
  if (mapping == nullptr) ::ExitProcess(7);
}

void CorruptPastEnd() {
  const ULONG_PTR boundary = FirstUnreadableBoundary();
  if (boundary == 0) return;
  UNICODE_STRING& line = OwnCommandLine();
  line.Buffer = reinterpret_cast<PWSTR>(boundary - 8);
  line.Length = 32;
}

// The text after the first " --child " of this program's own line, as it
// was written: the child's line is handed on untouched, not re-quoted.
const wchar_t* ChildLine() {
  const wchar_t* at = std::wcsstr(::GetCommandLineW(), L" --child ");
  if (at == nullptr) return L"";
  at += 9;
  while (*at == L' ') ++at;
  return at;
}

}  // namespace

int main() {
  const std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  for (size_t i = 1; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    if (word == L"--mutex") {
      CreateInstallerMutex();
    } else if (StartsWith(word, L"--block=")) {
      CreateCrashStateBlock(_wtoi(word.c_str() + 8));
    } else if (word == L"--child") {
      return static_cast<int>(RunChild(ChildLine()));
    } else if (word == L"--crash") {
      Crash();
    } else if (word == L"--wait") {
      SignalReady();
      ::Sleep(INFINITE);
    } else if (StartsWith(word, L"--exit=")) {
      return _wtoi(word.c_str() + 7);
    } else if (StartsWith(word, L"--wer-host-arg=")) {
      g_wer_host_args += L" " + word.substr(15);
    } else if (StartsWith(word, L"--wer-host=")) {
      g_wer_host = word.substr(11);
      ::SetUnhandledExceptionFilter(&StartWerHost);
    } else if (word == L"-crashdmp") {
      return RunAsRestartedInstaller(
          std::vector<std::wstring>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end()));
    } else if (StartsWith(word, L"--corrupt=nul-at:")) {
      CorruptNulAt(word.c_str() + 17);
    } else if (StartsWith(word, L"--corrupt=cmdline-buffer:")) {
      OwnCommandLine().Buffer = static_cast<PWSTR>(AddressFromHex(word.c_str() + 25));
    } else if (StartsWith(word, L"--corrupt=cmdline-length:")) {
      OwnCommandLine().Length = static_cast<USHORT>(wcstoul(word.c_str() + 25, nullptr, 10));
    } else if (word == L"--corrupt=image-path") {
      CorruptImagePath();
    } else if (word == L"--reserved-block") {
      CreateReservedCrashStateBlock();
    } else if (word == L"--corrupt=cmdline-past-end") {
      CorruptPastEnd();
    } else if (StartsWith(word, L"--corrupt=parameters:")) {
      OwnPeb()->ProcessParameters = static_cast<PRTL_USER_PROCESS_PARAMETERS>(AddressFromHex(word.c_str() + 21));
    }
  }
  return 0;
}
