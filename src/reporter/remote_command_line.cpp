#include <windows.h>

#include "reporter/remote_command_line.h"

#include <cstdint>
#include <cstring>

#include "common/proc_address.h"
#include "common/scoped_resource.h"

namespace lumora {

namespace {

// The native query, declared here by hand: its information class and
// status are plain 32-bit numbers for this library's purposes.
using QueryInformationProcess = LONG NTAPI(HANDLE process, ULONG information_class, PVOID information, ULONG length,
                                           PULONG return_length);

constexpr ULONG kProcessBasicInformation = 0;

// 32-bit layouts of the records read from the target; the offsets are
// those of the fields this library needs.
constexpr size_t kBasicInformationSize = 24;
constexpr size_t kPebBaseAddressOffset = 4;
constexpr size_t kPebSize = 472;
constexpr size_t kProcessParametersOffset = 16;
constexpr size_t kProcessParametersSize = 72;
constexpr size_t kCommandLineOffset = 64;  // UNICODE_STRING: Length (16 bit) at 0, Buffer at 4

// ntdll is in every process, so it is only looked up, never loaded. A
// missing export is remembered as well: it will not appear later.
QueryInformationProcess* CachedQueryInformationProcess() {
  static QueryInformationProcess* const query = []() -> QueryInformationProcess* {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return ProcAddress<QueryInformationProcess>(ntdll, "NtQueryInformationProcess");
  }();
  return query;
}

template <size_t Size>
DWORD ReadField32(const BYTE (&record)[Size], size_t offset) {
  static_assert(Size >= 4, "record too small");
  DWORD value = 0;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

template <size_t Size>
WORD ReadField16(const BYTE (&record)[Size], size_t offset) {
  WORD value = 0;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

// The target's pointers are 32-bit numbers that mean nothing in this
// process; they are only handed back to ReadProcessMemory, never followed.
// NOLINTNEXTLINE(performance-no-int-to-ptr): the number is the address.
const void* RemoteAddress(DWORD address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

// ReadProcessMemory fails for a partial read as well, so a success means
// that every byte arrived.
bool ReadRemote(HANDLE process, DWORD address, void* into, size_t size) {
  return ::ReadProcessMemory(process, RemoteAddress(address), into, size, nullptr) != FALSE;
}

}  // namespace

std::wstring GetRemoteProcessCommandLine(DWORD processId) {
  QueryInformationProcess* const query = CachedQueryInformationProcess();
  if (query == nullptr) return std::wstring();

  ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
  if (!process) return std::wstring();

  BYTE basic_information[kBasicInformationSize] = {};
  const LONG status = query(process.get(), kProcessBasicInformation, basic_information, kBasicInformationSize, nullptr);
  if (status < 0) return std::wstring();

  // Every record comes from a process that may have overwritten its own
  // parameters before it crashed: its pointers are only ever passed to
  // ReadProcessMemory, never followed here.
  BYTE peb[kPebSize] = {};
  if (!ReadRemote(process.get(), ReadField32(basic_information, kPebBaseAddressOffset), peb, kPebSize))
    return std::wstring();

  BYTE parameters[kProcessParametersSize] = {};
  if (!ReadRemote(process.get(), ReadField32(peb, kProcessParametersOffset), parameters, kProcessParametersSize))
    return std::wstring();

  const WORD length = ReadField16(parameters, kCommandLineOffset);
  const DWORD buffer = ReadField32(parameters, kCommandLineOffset + 4);

  // Room for a terminating zero character after the bytes read; an odd
  // length leaves its last byte in a character that is not returned.
  const size_t capacity = static_cast<size_t>(length) + sizeof(wchar_t);
  ScopedHeapMemory text(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, capacity));
  if (!text) return std::wstring();
  if (!ReadRemote(process.get(), buffer, text.get(), length)) return std::wstring();

  // Length/2 characters exactly: a zero inside the text is part of it.
  return std::wstring(static_cast<const wchar_t*>(text.get()), length / sizeof(wchar_t));
}

}  // namespace lumora
