// A stand-in for the suite's crash reporter, started by WER (or by the
// stand-in host, wer_host.exe) with the reporter form of the module's
// command line, the two placeholders filled in:
//
//   dorederevoziva.exe -pid=<crashed pid> -tid=<thread> -exp=<address in the host>
//       -callfrom=2 -module=<code> -event=<inherited event handle>
//       -werdumpname=<dump file name> -werpid=<host pid>
//
// It checks what a real reporter relies on and says so, one line each:
//   - every switch is there once and its value parses;
//   - the dump named by -werdumpname= is in the temporary directory and is a
//     minidump ("MDMP");
//   - the crashed process and its thread (-pid=, -tid=) are there;
//   - the EXCEPTION_POINTERS at -exp= can be read from the host (-werpid=),
//     and through them an exception record and a context that agree;
// then it signals the event (always, when the handle is usable, so that the
// host does not wait in vain) and exits with 0 when every check passed,
// 1 otherwise.
//
// Lines go to standard output, each starting with "[dorederevoziva] ", and,
// when a file dorederevoziva.record lies beside the program, are appended to
// it too: started by the system's WER, the reporter has no output anyone
// reads (the Windows workflow puts the file there).
//   ok: <what>              a check that passed
//   FAILED: <what>          a check that did not
//   exception: code=0x<8 hex> address=0x<8 hex>   the record read from the host
//   result: all checks passed | <n> check(s) failed
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "host_play/command_line.h"
#include "host_play/dump_files.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"
#include "support/paths.h"

namespace {

void AppendToRecord(const std::wstring& line) {
  static const std::wstring record = lumora::test::BinPath(L"dorederevoziva.record");
  lumora::ScopedFileHandle file(::CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  const std::string bytes = lumora::host_play::Narrow(line + L"\r\n");
  DWORD written = 0;
  ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void Say(const std::wstring& text) {
  const std::wstring line = L"[dorederevoziva] " + text;
  lumora::host_play::WriteOutputLine(line);
  AppendToRecord(line);
}

int g_failures = 0;

bool Check(bool passed, const std::wstring& what) {
  Say((passed ? L"ok: " : L"FAILED: ") + what);
  if (!passed) ++g_failures;
  return passed;
}

// Whole-text decimal numbers only: a value with anything else in it does not
// parse. `allow_sign` admits one leading minus.
bool ParseDecimal(const std::wstring& text, bool allow_sign, long long& value) {
  size_t at = 0;
  bool negative = false;
  if (allow_sign && at < text.size() && text[at] == L'-') {
    negative = true;
    ++at;
  }
  if (at == text.size()) return false;
  long long result = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < L'0' || text[at] > L'9') return false;
    result = result * 10 + (text[at] - L'0');
    if (result > 0xFFFFFFFFLL) return false;
  }
  value = negative ? -result : result;
  return true;
}

struct Switches {
  DWORD pid = 0;
  DWORD tid = 0;
  LONG exp = 0;
  DWORD callfrom = 0;
  std::wstring module;
  HANDLE event = nullptr;
  std::wstring dump_name;
  DWORD werpid = 0;
};

// `words` as CommandLineToArgvW read them, the program itself first.
bool ParseSwitches(const std::vector<std::wstring>& words, Switches& out) {
  std::map<std::wstring, std::wstring> values;
  bool parsed = true;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    const size_t equals = word.find(L'=');
    if (word.size() < 2 || word[0] != L'-' || equals == std::wstring::npos) {
      Check(false, L"switch \"" + word + L"\" is not of the form -name=value");
      parsed = false;
      continue;
    }
    const std::wstring name = word.substr(1, equals - 1);
    if (values.count(name) != 0) {
      Check(false, L"switch -" + name + L"= given twice");
      parsed = false;
    }
    values[name] = word.substr(equals + 1);
  }

  const wchar_t* const expected[] = {L"pid",    L"tid",   L"exp",         L"callfrom",
                                     L"module", L"event", L"werdumpname", L"werpid"};
  for (const wchar_t* name : expected) {
    if (values.count(name) == 0) {
      Check(false, std::wstring(L"switch -") + name + L"= is missing");
      parsed = false;
    }
  }
  for (const auto& entry : values) {
    bool known = false;
    for (const wchar_t* expected_name : expected) known = known || entry.first == expected_name;
    if (!known) {
      Check(false, L"switch -" + entry.first + L"= is not one of the reporter's");
      parsed = false;
    }
  }
  // Each value on its own, so that a usable event handle is found even
  // when something else on the line is wrong.
  long long number = 0;
  auto unsigned_value = [&](const wchar_t* name, DWORD& field) {
    if (values.count(name) == 0) return false;
    if (!ParseDecimal(values[name], false, number)) {
      Check(false, std::wstring(L"-") + name + L"=" + values[name] + L" is not an unsigned decimal number");
      return false;
    }
    field = static_cast<DWORD>(number);
    return true;
  };
  DWORD event_value = 0;
  if (unsigned_value(L"event", event_value)) {
    out.event = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(event_value));
  } else {
    parsed = false;
  }
  parsed = unsigned_value(L"pid", out.pid) && parsed;
  parsed = unsigned_value(L"tid", out.tid) && parsed;
  parsed = unsigned_value(L"callfrom", out.callfrom) && parsed;
  parsed = unsigned_value(L"werpid", out.werpid) && parsed;
  if (values.count(L"exp") != 0) {
    if (ParseDecimal(values[L"exp"], true, number) && number >= -2147483648LL && number <= 2147483647LL) {
      out.exp = static_cast<LONG>(number);
    } else {
      parsed = Check(false, L"-exp=" + values[L"exp"] + L" is not a signed 32-bit decimal number");
    }
  }
  out.module = values[L"module"];
  out.dump_name = values[L"werdumpname"];
  if (out.module.empty()) parsed = Check(false, L"-module= is empty");
  if (out.dump_name.empty()) parsed = Check(false, L"-werdumpname= is empty");
  if (out.dump_name.find_first_of(L"\\/:") != std::wstring::npos)
    parsed = Check(false, L"-werdumpname= is not a bare file name");
  return parsed;
}

void CheckDump(const std::wstring& dump_name) {
  const std::wstring temp = lumora::host_play::TempDirectory();
  if (temp.empty()) {
    Check(false, L"the temporary directory is known");
    return;
  }
  const std::wstring path = temp + dump_name;
  const lumora::host_play::MinidumpHeaderFacts header = lumora::host_play::ReadMinidumpHeader(path);
  if (!Check(header.opened, L"dump " + path + L" exists")) return;
  Check(header.is_minidump, L"the dump is a minidump (MDMP), " + std::to_wstring(header.bytes) + L" bytes, type " +
                                lumora::host_play::HexDword(header.type));
}

void CheckCrashedProcess(DWORD pid, DWORD tid) {
  const lumora::ScopedHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid));
  const bool alive = process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  Check(alive, L"crashed process " + std::to_wstring(pid) + L" is still there");
  const lumora::ScopedHandle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, tid));
  const DWORD owner = thread ? ::GetProcessIdOfThread(thread.get()) : 0;
  Check(owner == pid,
        L"thread " + std::to_wstring(tid) + L" belongs to the crashed process (owner " + std::to_wstring(owner) + L")");
}

void CheckExceptionInHost(DWORD host_pid, LONG exp) {
  const lumora::ScopedHandle host_handle(::OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, host_pid));
  const HANDLE host = host_handle.get();  // weak
  if (!Check(host != nullptr, L"host " + std::to_wstring(host_pid) + L" opened for reading")) return;
  const void* pointers_at = reinterpret_cast<const void*>(static_cast<ULONG_PTR>(static_cast<DWORD>(exp)));
  EXCEPTION_POINTERS pointers = {};
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  SIZE_T read = 0;
  const bool got_pointers =
      ::ReadProcessMemory(host, pointers_at, &pointers, sizeof(pointers), &read) && read == sizeof(pointers);
  if (Check(got_pointers && pointers.ExceptionRecord != nullptr && pointers.ContextRecord != nullptr,
            L"EXCEPTION_POINTERS read from the host at " +
                lumora::host_play::HexDword(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pointers_at))))) {
    const bool got_record =
        ::ReadProcessMemory(host, pointers.ExceptionRecord, &record, sizeof(record), &read) && read == sizeof(record);
    const bool got_context =
        ::ReadProcessMemory(host, pointers.ContextRecord, &context, sizeof(context), &read) && read == sizeof(context);
    if (Check(got_record && got_context, L"exception record and context read through them")) {
      const DWORD address = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress));
      Say(L"exception: code=" + lumora::host_play::HexDword(record.ExceptionCode) + L" address=" +
          lumora::host_play::HexDword(address));
      Check(context.Eip == address, L"the context's instruction pointer " + lumora::host_play::HexDword(context.Eip) +
                                        L" is the record's exception address");
    }
  }
}

}  // namespace

int main() {
  Switches switches;
  // The switches as the module wrote them, after the program's own word.
  const bool parsed = ParseSwitches(lumora::host_play::ThisCommandLine(), switches);
  if (parsed) {
    Check(true, L"every switch parses: pid=" + std::to_wstring(switches.pid) + L" tid=" +
                    std::to_wstring(switches.tid) + L" exp=" + std::to_wstring(switches.exp) + L" callfrom=" +
                    std::to_wstring(switches.callfrom) + L" module=" + switches.module + L" event=" +
                    std::to_wstring(reinterpret_cast<ULONG_PTR>(switches.event)) + L" werdumpname=" +
                    switches.dump_name + L" werpid=" + std::to_wstring(switches.werpid));
    CheckDump(switches.dump_name);
    CheckCrashedProcess(switches.pid, switches.tid);
    CheckExceptionInHost(switches.werpid, switches.exp);
  }
  // The host waits for this whatever the checks found.
  if (switches.event != nullptr) Check(::SetEvent(switches.event) != FALSE, L"event signalled");
  if (g_failures == 0) {
    Say(L"result: all checks passed");
    return 0;
  }
  Say(L"result: " + std::to_wstring(g_failures) + L" check(s) failed");
  return 1;
}
