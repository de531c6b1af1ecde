#include <windows.h>

#include "reporter/remote_command_line.h"

#include <winternl.h>

#include <cstddef>
#include <cstdint>

#include "common/proc_address.h"
#include "common/scoped_resource.h"

namespace lumora {

namespace {

// The records read from the target, in their 32-bit layouts. A pointer of
// the target is a 32-bit number here: it means nothing in this process and
// is only ever handed back to ReadProcessMemory. Only the fields this code
// reads are named; each is pinned to its offset, so that a layout mistake
// fails the build instead of reading the wrong bytes.
#pragma pack(push, 1)

struct ProcessBasicInformation32 {
  std::int32_t exit_status;
  std::uint32_t peb_base_address;
  std::uint8_t rest[16];
};
static_assert(offsetof(ProcessBasicInformation32, peb_base_address) == 4, "PROCESS_BASIC_INFORMATION.PebBaseAddress");
static_assert(sizeof(ProcessBasicInformation32) == 24, "PROCESS_BASIC_INFORMATION, 32-bit");

struct Peb32 {
  std::uint8_t before_process_parameters[16];
  std::uint32_t process_parameters;
  std::uint8_t rest[452];
};
static_assert(offsetof(Peb32, process_parameters) == 16, "PEB.ProcessParameters");
static_assert(sizeof(Peb32) == 472, "PEB, 32-bit");

struct UnicodeString32 {
  std::uint16_t length;  // bytes, without a terminator
  std::uint16_t maximum_length;
  std::uint32_t buffer;
};
static_assert(offsetof(UnicodeString32, length) == 0, "UNICODE_STRING.Length");
static_assert(offsetof(UnicodeString32, buffer) == 4, "UNICODE_STRING.Buffer");
static_assert(sizeof(UnicodeString32) == 8, "UNICODE_STRING, 32-bit");

struct ProcessParameters32 {
  std::uint8_t before_command_line[64];
  UnicodeString32 command_line;
};
static_assert(offsetof(ProcessParameters32, command_line) == 64, "RTL_USER_PROCESS_PARAMETERS.CommandLine");
static_assert(sizeof(ProcessParameters32) == 72, "RTL_USER_PROCESS_PARAMETERS up to CommandLine, 32-bit");

#pragma pack(pop)

using QueryInformationProcess = decltype(::NtQueryInformationProcess);

// ntdll is in every process, so it is only looked up, never loaded. A
// missing export is remembered as well: it will not appear later.
QueryInformationProcess* CachedQueryInformationProcess() {
  static QueryInformationProcess* const query = []() -> QueryInformationProcess* {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return LUMORA_PROC(ntdll, ::NtQueryInformationProcess);
  }();
  return query;
}

const void* RemoteAddress(std::uint32_t address) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the number is the address.
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

// ReadProcessMemory fails for a partial read as well, so a success means
// that every byte arrived.
bool ReadRemote(HANDLE process, std::uint32_t address, void* into, size_t size) {
  return ::ReadProcessMemory(process, RemoteAddress(address), into, size, nullptr) != FALSE;
}

}  // namespace

std::wstring GetRemoteProcessCommandLine(DWORD process_id) {
  QueryInformationProcess* const query = CachedQueryInformationProcess();
  if (query == nullptr) return std::wstring();

  ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) return std::wstring();

  ProcessBasicInformation32 basic_information = {};
  const NTSTATUS status =
      query(process.get(), ProcessBasicInformation, &basic_information, sizeof(basic_information), nullptr);
  if (status < 0) return std::wstring();

  // Every record comes from a process that may have overwritten its own
  // parameters before it crashed: its pointers are only ever passed to
  // ReadProcessMemory, never followed here.
  Peb32 peb = {};
  if (!ReadRemote(process.get(), basic_information.peb_base_address, &peb, sizeof(peb))) return std::wstring();

  ProcessParameters32 parameters = {};
  if (!ReadRemote(process.get(), peb.process_parameters, &parameters, sizeof(parameters))) return std::wstring();

  const std::uint16_t length = parameters.command_line.length;

  // Room for a terminating zero character after the bytes read; an odd
  // length leaves its last byte in a character that is not returned.
  const size_t capacity = static_cast<size_t>(length) + sizeof(wchar_t);
  ScopedHeapMemory text(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, capacity));
  if (!text) return std::wstring();
  if (!ReadRemote(process.get(), parameters.command_line.buffer, text.get(), length)) return std::wstring();

  // Length/2 characters exactly: a zero inside the text is part of it.
  return std::wstring(static_cast<const wchar_t*>(text.get()), length / sizeof(wchar_t));
}

}  // namespace lumora
