#include <windows.h>

#include "dump/minidump_writer.h"

#include <dbghelp.h>

#include <string>

#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/temp_directory.h"
#include "dump/dump_file.h"
#include "dump/dump_internal.h"
#include "dump/dump_policy.h"

namespace lumora {

namespace {

// Typed from the SDK's declaration; dbghelp.dll itself is never linked.
using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

// Back to an empty file before the smaller attempt: where dbghelp writes is
// not documented, and whether it writes from the current position or from
// offset 0, the failed attempt would otherwise stay in front of the second
// dump or behind its end.
bool RewindAndCut(HANDLE file) noexcept {
  LARGE_INTEGER start = {};
  return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

DWORD ChooseDumpType() noexcept {
  // Both questions are asked on every write, the draw first: it advances the
  // generator even when the full-dump policy makes its answer moot.
  const bool referenced_memory = ShouldAddReferencedMemory();
  return FirstDumpType(IsFullDumpEnabled(), referenced_memory);
}

BOOL WriteMinidump(const WER_RUNTIME_EXCEPTION_INFORMATION& info) {
  LoadedDbgHelp dbghelp = LoadChosenDbgHelp(nullptr);
  MiniDumpWriteDumpFunction* const write = dbghelp.write;
  if (write == nullptr) return FALSE;

  // Both records are the host's own copies, so dbghelp reads them from this
  // process (ClientPointers FALSE), not from the crashed one.
  EXCEPTION_POINTERS pointers = {};
  pointers.ExceptionRecord = const_cast<EXCEPTION_RECORD*>(&info.exceptionRecord);
  pointers.ContextRecord = const_cast<CONTEXT*>(&info.context);
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = ::GetThreadId(info.hThread);
  exception.ExceptionPointers = &pointers;
  exception.ClientPointers = FALSE;

  const std::wstring temp = GetTempDirectory();
  if (temp.empty()) return FALSE;
  ScopedFileHandle file = CreateDumpFile(temp);
  if (!file) return FALSE;

  const DWORD process_id = ::GetProcessId(info.hProcess);
  BOOL written = write(info.hProcess, process_id, file.get(), static_cast<MINIDUMP_TYPE>(ChooseDumpType()), &exception,
                       nullptr, nullptr);
  // One smaller attempt through the same handle, into the emptied file; a
  // file that cannot be emptied is given up with the failed attempt's result.
  if (!written && RewindAndCut(file.get())) {
    const DWORD retry_type = RetryDumpType(IsFullDumpEnabled());
    written = write(info.hProcess, process_id, file.get(), static_cast<MINIDUMP_TYPE>(retry_type), &exception, nullptr,
                    nullptr);
  }

  // Close the file before dbghelp goes away; neither outlives this call.
  file.reset();
  dbghelp.module = SharedModuleHandle();
  return written;
}

}  // namespace

DWORD FirstDumpType(bool full, bool referenced_memory) noexcept {
  if (full) return kDumpTypeFull;
  return referenced_memory ? kDumpTypeBaseWithReferencedMemory : kDumpTypeBase;
}

DWORD RetryDumpType(bool full) noexcept { return full ? kDumpTypeRetryFull : kDumpTypeRetryNormal; }

const wchar_t* DumpTypeName(DWORD type) noexcept {
  switch (type) {
    case kDumpTypeBase:
      return L"stacks, modules, threads and memory layout";
    case kDumpTypeBaseWithReferencedMemory:
      return L"stacks, modules, threads and memory layout, with the memory the stacks point to";
    case kDumpTypeFull:
      return L"full memory, with handles, modules, threads and memory layout";
    case kDumpTypeRetryFull:
      return L"full memory only (the retry after a failed full-memory dump)";
    case kDumpTypeRetryNormal:
      return L"stacks and modules only (the retry after any other failed dump)";
    default:
      return L"not a type the writer uses";
  }
}

BOOL WriteCrashMinidump(const WER_RUNTIME_EXCEPTION_INFORMATION& info) noexcept {
  try {
    return WriteMinidump(info);
  } catch (...) {
    // Only text could not be allocated; the owners have released what they
    // held, and the caller goes on without a dump.
    return FALSE;
  }
}

}  // namespace lumora
