#include "support/minidump_reader.h"

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/paths.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

template <typename T>
bool ReadAt(const std::string& bytes, ULONG64 offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

}  // namespace

ParsedDump ParseMinidump(const std::string& bytes) {
  ParsedDump dump;
  MINIDUMP_HEADER header = {};
  if (!ReadAt(bytes, 0, &header)) return dump;
  dump.signature = host_play::MinidumpHeaderOf(bytes).is_minidump;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY directory = {};
    if (!ReadAt(bytes, header.StreamDirectoryRva + ULONG64(i) * sizeof(directory), &directory)) break;
    const ULONG64 at = directory.Location.Rva;
    if (directory.StreamType == ExceptionStream) {
      MINIDUMP_EXCEPTION_STREAM stream = {};
      if (!ReadAt(bytes, at, &stream)) continue;
      dump.has_exception = true;
      dump.exception_thread = stream.ThreadId;
      dump.code = stream.ExceptionRecord.ExceptionCode;
      dump.address = stream.ExceptionRecord.ExceptionAddress;
      for (ULONG32 p = 0; p < stream.ExceptionRecord.NumberParameters && p < EXCEPTION_MAXIMUM_PARAMETERS; ++p) {
        dump.parameters.push_back(stream.ExceptionRecord.ExceptionInformation[p]);
      }
      CONTEXT context = {};
      if (stream.ThreadContext.DataSize >= sizeof(context) && ReadAt(bytes, stream.ThreadContext.Rva, &context)) {
        dump.has_context = true;
        dump.eip = context.Eip;
      }
    } else if (directory.StreamType == ThreadListStream) {
      ULONG32 count = 0;
      if (!ReadAt(bytes, at, &count)) continue;
      for (ULONG32 t = 0; t < count; ++t) {
        MINIDUMP_THREAD thread = {};
        if (!ReadAt(bytes, at + sizeof(count) + ULONG64(t) * sizeof(thread), &thread)) break;
        dump.threads.push_back(thread.ThreadId);
      }
    }
  }
  return dump;
}

void ExpectDumpOfCrash(const std::wstring& path, const host_play::DebuggedCrash& crash) {
  const std::string bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << host_play::Narrow(path);
  const ParsedDump dump = ParseMinidump(bytes);
  EXPECT_TRUE(dump.signature) << "MDMP";
  ASSERT_TRUE(dump.has_exception);
  EXPECT_EQ(crash.tid(), dump.exception_thread);
  EXPECT_EQ(0xC0000005u, dump.code);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(crash.record().ExceptionAddress), dump.address);
  std::vector<ULONG64> parameters;
  for (DWORD p = 0; p < crash.record().NumberParameters; ++p) {
    parameters.push_back(crash.record().ExceptionInformation[p]);
  }
  EXPECT_EQ(parameters, dump.parameters) << "write access to the null address";
  ASSERT_TRUE(dump.has_context);
  EXPECT_EQ(crash.context().Eip, dump.eip);
  EXPECT_NE(dump.threads.end(), std::find(dump.threads.begin(), dump.threads.end(), crash.tid()));
}

}  // namespace lumora::test
