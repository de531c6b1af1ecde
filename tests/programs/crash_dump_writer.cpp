// Crashes a puppet for real, has the module write its minidump as the WER
// host would, and prints what a debugger must find in it:
//
//   crash_dump_writer.exe FOLDER
//
//   result=1
//   dump=FOLDER\{....}.dmp
//   name={....}.dmp
//   thread=<faulting thread id, decimal>
//   code=0xc0000005
//   address=0x<exception address, lower-case hex>
//   bytes=<size of the dump file>
//
// The dump goes into FOLDER (made the temporary directory of this process);
// registry reads go to a throwaway sandbox, so that no user's policy or
// installation decides which dbghelp.dll writes. Exit code 0 when a dump was
// written, 1 otherwise.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/wer.h"
#include "dump/dump_file.h"
#include "dump/minidump_writer.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

int main(int argc, char** argv) {
  using namespace lumora::test;
  if (argc != 2) {
    std::fprintf(stderr, "usage: crash_dump_writer FOLDER\n");
    return 2;
  }
  std::wstring folder = Widen(argv[1]);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  ::SetEnvironmentVariableW(L"TMP", folder.c_str());
  ::SetEnvironmentVariableW(L"TEMP", folder.c_str());

  RegistrySandbox sandbox;
  if (!sandbox.ok()) {
    std::fprintf(stderr, "no registry sandbox\n");
    return 1;
  }
  CrashedProcess crash;
  if (!crash.Start(BinPath(L"puppet.exe"), L"--crash")) {
    std::fprintf(stderr, "the puppet did not crash\n");
    return 1;
  }
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();
  const BOOL result = lumora::WriteCrashMinidump(info);
  // The name the reporter would be told: the file this crash's dump really
  // went into, whatever else was at the time name.
  const std::wstring name = lumora::TakeDumpFileNameForReporter();
  const std::wstring path = folder + name;
  WIN32_FILE_ATTRIBUTE_DATA attributes = {};
  const unsigned long long bytes =
      ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)
          ? (static_cast<unsigned long long>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow
          : 0;
  std::printf("result=%d\ndump=%s\nname=%s\nthread=%lu\ncode=0x%lx\naddress=0x%lx\nbytes=%llu\n", result ? 1 : 0,
              Narrow(path).c_str(), Narrow(name).c_str(), static_cast<unsigned long>(crash.tid()),
              static_cast<unsigned long>(crash.record().ExceptionCode),
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(crash.record().ExceptionAddress)), bytes);
  std::fflush(stdout);
  return result && bytes > 0 ? 0 : 1;
}
