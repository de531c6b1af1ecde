#include <windows.h>

#include "dump/minidump_writer.h"

#include <dbghelp.h>

#include <string>

#include "common/scoped_resource.h"
#include "common/system_library.h"
#include "common/temp_directory.h"
#include "dump/dump_file_name.h"
#include "dump/dump_internal.h"
#include "dump/dump_policy.h"

namespace lumora {

namespace {

// Typed from the SDK's declaration; dbghelp.dll itself is never linked.
using MiniDumpWriteDumpFunction = decltype(::MiniDumpWriteDump);

// Which file on which volume: what stays the same for one file whatever its
// name, and differs for a file that took its name.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};

bool SameFile(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// The dump file this loaded instance created, once it has created one: the
// only file at the dump's name that a later write may replace.
bool g_created_known = false;
FileIdentity g_created;

// The name is the local time, so anyone who can write the temporary
// directory can have a file or a link waiting there, and a file opened
// in place keeps its owner and access list. The dump therefore goes only
// into a file created here (a link at the name, even a dangling one, makes
// the creation fail instead of being followed), or into the very file this
// instance created earlier under the same name, opened without following
// a link and cut to nothing. Anything else there: no dump.
ScopedFileHandle CreateDumpFile(const std::wstring& path) noexcept {
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file) {
    BY_HANDLE_FILE_INFORMATION information = {};
    // Not knowing what was created only costs a second crash its dump.
    g_created_known = ::GetFileInformationByHandle(file.get(), &information) != FALSE;
    if (g_created_known) {
      g_created = FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    }
    return file;
  }
  if (::GetLastError() != ERROR_FILE_EXISTS || !g_created_known) return ScopedFileHandle();

  file.reset(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return ScopedFileHandle();
  BY_HANDLE_FILE_INFORMATION information = {};
  if (!::GetFileInformationByHandle(file.get(), &information)) return ScopedFileHandle();
  const FileIdentity found{information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
  // A second name for the file would let whoever made it read the dump.
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || information.nNumberOfLinks != 1 ||
      !SameFile(found, g_created))
    return ScopedFileHandle();
  // Opened at offset 0; cut there, the earlier dump is gone.
  if (!::SetEndOfFile(file.get())) return ScopedFileHandle();
  return file;
}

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
  const std::wstring path = temp + GetDumpFileName();

  ScopedFileHandle file = CreateDumpFile(path);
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
