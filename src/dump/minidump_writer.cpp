#include <windows.h>

#include "dump/minidump_writer.h"

#include <dbghelp.h>

#include <string>

#include "common/proc_address.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "dump/dump_file_name.h"
#include "dump/dump_policy.h"
#include "dump/system_library.h"
#include "install/installation_root.h"

namespace lumora {

namespace {

using MiniDumpWriteDumpFunction = BOOL WINAPI(HANDLE process, DWORD process_id, HANDLE file, MINIDUMP_TYPE type,
                                              PMINIDUMP_EXCEPTION_INFORMATION exception,
                                              PMINIDUMP_USER_STREAM_INFORMATION user_streams,
                                              PMINIDUMP_CALLBACK_INFORMATION callback);

constexpr wchar_t kDbgHelpFileName[] = L"dbghelp.dll";
constexpr DWORD kTempPathCapacity = 1024;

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
  const std::wstring path = TextUpToNul(temp, kTempPathCapacity) + GetDumpFileName();

  ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return FALSE;

  const DWORD process_id = ::GetProcessId(info.hProcess);
  BOOL written = write(info.hProcess, process_id, file.get(), static_cast<MINIDUMP_TYPE>(ChooseDumpType()), &exception,
                       nullptr, nullptr);
  if (!written) {
    // One smaller attempt through the same handle: whatever the first one
    // left in the file stays, and the reporter still finds a file to read.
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
