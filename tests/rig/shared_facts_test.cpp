// The small facts the doctor and the rig share through tools/host_play: the
// command-line writer against the system's reader, the registry redirect's
// one layout, and the minidump header reader.
#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_play/command_line.h"
#include "host_play/minidump_header.h"
#include "host_play/output_line.h"
#include "host_play/registry_redirect.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"

namespace lumora::test {
namespace {

// CommandLineToArgvW treats backslashes as literal except in a run before a
// quote, and a run at the end of a quoted argument sits before the closing
// quote: those are where a writer goes wrong.
TEST(CommandLineWriter, WritesWhatCommandLineToArgvWReadsBack) {
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"",
      L"with blank",
      L"with\ttab",
      L"say \"hi\"",
      L"\"",
      L"C:\\Program Files\\Lumora\\",
      L"C:\\no blanks\\\\",
      L"back\\\\slashes\\not\\before\\a\\quote",
      L"\\\"",
      L"a\\\\\"b c",
      L"--registry=Software\\Lumora Tests\\1",
      L"\x0440\x0443\x0441 \x65e5\x672c",
  };
  for (const std::wstring& argument : arguments) {
    SCOPED_TRACE(host_play::Narrow(argument));
    const std::vector<std::wstring> read =
        host_play::SplitCommandLine(L"program.exe " + host_play::QuoteArgument(argument));
    ASSERT_EQ(2u, read.size()) << host_play::Narrow(host_play::QuoteArgument(argument));
    EXPECT_EQ(argument, read[1]);
  }
  std::vector<std::wstring> all = {L"C:\\a folder\\program.exe"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(all, host_play::SplitCommandLine(host_play::JoinArguments(all)));
  // Needless quotes would change lines that tests compare as text.
  EXPECT_EQ(L"-pid=4", host_play::QuoteArgument(L"-pid=4"));
  EXPECT_EQ(L"C:\\dir\\", host_play::QuoteArgument(L"C:\\dir\\"));
}

TEST(CommandLineReader, GivesNoWordsForABlankLineAndFindsAnOptionAfterTheProgram) {
  EXPECT_TRUE(host_play::SplitCommandLine(L"").empty()) << "not this program's own path";
  EXPECT_TRUE(host_play::SplitCommandLine(L"  \t").empty());
  const std::vector<std::wstring> words = {L"--x=program", L"--y=1", L"--x=2"};
  std::wstring value = L"untouched";
  EXPECT_TRUE(host_play::FindOption(words, L"--x=", value));
  EXPECT_EQ(L"2", value) << "the program's own word is not an option";
  value = L"untouched";
  EXPECT_FALSE(host_play::FindOption(words, L"--z=", value));
  EXPECT_EQ(L"untouched", value);
}

// One layout for the sandbox, the programs it starts and the doctor: the
// two hives are the HKCU and HKLM subkeys of the root.
TEST(RegistryRedirect, PointsBothHivesAtTheRootsSubkeysAndBackAtScopeEnd) {
  ProbeHives hives;
  ASSERT_TRUE(hives.ok());
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.user(), L"Software\\Probe", L"v", L"user"));
  ASSERT_EQ(ERROR_SUCCESS, SetString(hives.machine(), L"Software\\Probe", L"v", L"machine"));
  EXPECT_EQ(L"--registry=" + hives.root(), hives.Switch());
  auto read = [](HKEY root) {
    wchar_t data[32] = {};
    DWORD size = sizeof(data);
    const LONG status = ::RegGetValueW(root, L"Software\\Probe", L"v", RRF_RT_REG_SZ, nullptr, data, &size);
    return status == ERROR_SUCCESS ? std::wstring(data) : L"<" + std::to_wstring(status) + L">";
  };
  {
    const host_play::RegistryRedirect redirect(hives.root(), host_play::RegistryRedirect::Open::kExistingReadOnly);
    ASSERT_TRUE(redirect.ok()) << redirect.error();
    EXPECT_EQ(L"user", read(HKEY_CURRENT_USER));
    EXPECT_EQ(L"machine", read(HKEY_LOCAL_MACHINE));
  }
  EXPECT_NE(L"user", read(HKEY_CURRENT_USER));
  EXPECT_NE(L"machine", read(HKEY_LOCAL_MACHINE));

  // A root without its two subkeys redirects nothing when it must exist.
  const host_play::RegistryRedirect missing(hives.root() + L"\\none",
                                            host_play::RegistryRedirect::Open::kExistingReadOnly);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, missing.error());
  EXPECT_EQ(L"user", read(hives.user())) << "the real HKEY_CURRENT_USER still holds the root";
  EXPECT_NE(L"user", read(HKEY_CURRENT_USER));
}

std::string HeaderBytes(const char* signature, ULONG64 flags, size_t size) {
  MINIDUMP_HEADER header = {};
  std::memcpy(&header.Signature, signature, 4);
  header.Flags = flags;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes.resize(size, '\0');
  return bytes;
}

TEST(MinidumpHeader, TellsAMinidumpAndItsTypeFromTheWholeHeaderOnly) {
  const struct {
    const char* label;
    std::string bytes;
    bool is_minidump;
    DWORD type;
  } cases[] = {
      {"a header with the signature", HeaderBytes("MDMP", 0x1920, 64), true, 0x1920},
      {"the header alone", HeaderBytes("MDMP", MiniDumpWithFullMemory, sizeof(MINIDUMP_HEADER)), true,
       MiniDumpWithFullMemory},
      {"a header cut short", HeaderBytes("MDMP", 0x1920, sizeof(MINIDUMP_HEADER) - 1), false, 0},
      {"another signature", HeaderBytes("PMDM", 0x1920, 64), false, 0},
      {"empty", std::string(), false, 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring path = dir.Join(L"case.dmp");
    ASSERT_TRUE(WriteTextFile(path, c.bytes));
    const host_play::MinidumpHeaderFacts read = host_play::ReadMinidumpHeader(path);
    EXPECT_TRUE(read.opened);
    EXPECT_EQ(c.is_minidump, read.is_minidump);
    EXPECT_EQ(c.type, read.type);
    EXPECT_EQ(c.bytes.size(), read.bytes);
    const host_play::MinidumpHeaderFacts in_memory = host_play::MinidumpHeaderOf(c.bytes);
    EXPECT_EQ(c.is_minidump, in_memory.is_minidump);
    EXPECT_EQ(c.type, in_memory.type);
  }
  EXPECT_FALSE(host_play::ReadMinidumpHeader(dir.Join(L"missing.dmp")).opened);
}

}  // namespace
}  // namespace lumora::test
