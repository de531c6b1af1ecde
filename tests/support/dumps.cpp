#include <windows.h>

#include "support/dumps.h"

#include "common/proc_address.h"
#include "common/scoped_resource.h"

namespace lumora::test {

std::wstring SystemDbgHelpPath() {
  wchar_t directory[MAX_PATH] = {};
  UINT length = ::GetSystemWow64DirectoryW(directory, MAX_PATH);
  if (length == 0) length = ::GetSystemDirectoryW(directory, MAX_PATH);
  return std::wstring(directory, length) + L"\\dbghelp.dll";
}

bool BareDump(const std::wstring& dbghelp, const std::wstring& path,
              const WER_RUNTIME_EXCEPTION_INFORMATION& information, MINIDUMP_TYPE type) {
  const ScopedModule module(::LoadLibraryW(dbghelp.c_str()));
  if (!module) return false;
  auto* write = LUMORA_PROC(module.get(), ::MiniDumpWriteDump);
  const ScopedFileHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (write == nullptr || !file) return false;
  // WER's record is passed as non-const in the SDK's types.
  EXCEPTION_POINTERS pointers = {const_cast<EXCEPTION_RECORD*>(&information.exceptionRecord),
                                 const_cast<CONTEXT*>(&information.context)};
  MINIDUMP_EXCEPTION_INFORMATION exception = {::GetThreadId(information.hThread), &pointers, FALSE};
  return write(information.hProcess, ::GetProcessId(information.hProcess), file.get(), type, &exception, nullptr,
               nullptr) != FALSE;
}

}  // namespace lumora::test
