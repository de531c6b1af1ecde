#include <windows.h>

#include "dump/minidump_writer.h"

#include <dbghelp.h>

#include <string>

#include "common/proc_address.h"
#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/text.h"
#include "dump/dump_file.h"
#include "dump/dump_policy.h"
#include "install/installation_root.h"

namespace lumora {

namespace {

// Typed from the SDK's declaration; dbghelp.dll itself is never linked.
using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

constexpr wchar_t kDbgHelpFileName[] = L"dbghelp.dll";
constexpr DWORD kTempPathCapacity = 1024;

// Back to an empty file before the smaller attempt: where dbghelp writes is
// not documented, and whether it writes from the current position or from
// offset 0, the failed attempt would otherwise stay in front of the second
// dump or behind its end.
bool RewindAndCut(HANDLE file) noexcept {
  LARGE_INTEGER start = {};
  return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

DWORD ChooseDumpType() noexcept {
  DWORD type = kDumpTypeBase;
  // Both questions are asked on every write, the draw first: it advances the
  // generator even when the full-dump policy makes its answer moot.
  if (ShouldAddReferencedMemory()) type = kDumpTypeBaseWithReferencedMemory;
  if (IsFullDumpEnabled()) type = kDumpTypeFull;
  return type;
}

BOOL WriteMinidump(const WER_RUNTIME_EXCEPTION_INFORMATION& info) {
  SharedModuleHandle dbghelp = LoadLibraryFromDirectory(FindInstallationDirectory(true), kDbgHelpFileName);
  if (!dbghelp) dbghelp = LoadLibraryFromDirectory(QuerySystemLibraryDirectory(), kDbgHelpFileName);
  if (!dbghelp) return FALSE;

  MiniDumpWriteDumpFunction* write = ProcAddress<MiniDumpWriteDumpFunction>(dbghelp.get(), "MiniDumpWriteDump");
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

  wchar_t temp[kTempPathCapacity] = {};
  const DWORD temp_length = ::GetTempPathW(kTempPathCapacity, temp);
  // A directory that does not fit is answered with the size it needs, and
  // the buffer then holds nothing usable.
  if (temp_length == 0 || temp_length >= kTempPathCapacity) return FALSE;
  ScopedFileHandle file = CreateDumpFile(TextUpToNul(temp, kTempPathCapacity));
  if (!file) return FALSE;

  const DWORD process_id = ::GetProcessId(info.hProcess);
  BOOL written = write(info.hProcess, process_id, file.get(), static_cast<MINIDUMP_TYPE>(ChooseDumpType()), &exception,
                       nullptr, nullptr);
  // One smaller attempt through the same handle, into the emptied file; a
  // file that cannot be emptied is given up with the failed attempt's result.
  if (!written && RewindAndCut(file.get())) {
    const DWORD retry_type = IsFullDumpEnabled() ? kDumpTypeRetryFull : kDumpTypeRetryNormal;
    written = write(info.hProcess, process_id, file.get(), static_cast<MINIDUMP_TYPE>(retry_type), &exception, nullptr,
                    nullptr);
  }

  // Close the file before dbghelp goes away; neither outlives this call.
  file.reset();
  dbghelp = SharedModuleHandle();
  return written;
}

}  // namespace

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
