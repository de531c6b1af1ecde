// A minidump's exception and thread list read from its bytes, apart from
// dbghelp, and the check that a file is the dump of one crash.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "host_play/debugged_crash.h"

namespace lumora::test {

struct ParsedDump {
  bool signature = false;
  bool has_exception = false;
  DWORD exception_thread = 0;
  DWORD code = 0;
  ULONG64 address = 0;
  std::vector<ULONG64> parameters;
  bool has_context = false;
  DWORD eip = 0;
  std::vector<DWORD> threads;
};

// What `bytes` hold; a stream that runs past the end is left out.
ParsedDump ParseMinidump(const std::string& bytes);

// The file is a minidump of this crash: the faulting thread, the exception
// as the crash raised it, and the thread context handed over. Fails the
// calling case where it is not.
void ExpectDumpOfCrash(const std::wstring& path, const host_play::DebuggedCrash& crash);

}  // namespace lumora::test
