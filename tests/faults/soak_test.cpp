// Many whole crash passes in one loaded instance of the module, as a WER
// host that lives long would make them: every pass claims and gives the
// same line, the host's handle count does not move, its heap grows by no
// more than a few bytes a pass after the first 100 passes (the unchanged
// module: none at all; LUMORA_SOAK_HEAP_BYTES_PER_PASS widens the budget)
// and its pagefile bytes by no more than 256 KiB; then a few passes with
// real dumps. The full soak (10,000 passes, a few hundred real
// dumps) runs from scripts/soak; this is the shortened one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/fault_chain.h"

namespace lumora::test {
namespace {

std::wstring NumberFromEnvironment(const wchar_t* name, const wchar_t* fallback) {
  wchar_t value[32] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32);
  return length > 0 && length < 32 ? std::wstring(value) : std::wstring(fallback);
}

TEST(Soak, ManyPassesInOneInstanceKeepHandlesAndMemoryFlat) {
  ScratchDir dir(L"soak");
  const std::wstring passes = NumberFromEnvironment(L"LUMORA_SOAK_PASSES", L"500");
  const std::wstring real_passes = NumberFromEnvironment(L"LUMORA_SOAK_REAL_PASSES", L"3");
  const DWORD timeout_ms = static_cast<DWORD>(
      std::wcstoul(NumberFromEnvironment(L"LUMORA_SOAK_TIMEOUT_MS", L"200000").c_str(), nullptr, 10));
  const HostRun run = RunFaultHost(
      dir, L"tavi.exe", L"/gelm --block=0",
      {L"LUMORA_FAULT_MODE=soak", L"LUMORA_SOAK_PASSES=" + passes, L"LUMORA_SOAK_REAL_PASSES=" + real_passes},
      timeout_ms);
  const std::string figures = run.Transcript("soak: ");
  std::printf("%s", figures.c_str());
  EXPECT_EQ(run.exit_code, 0u) << run.Transcript();
  EXPECT_EQ(run.Starting("soak: passed").size(), 1u) << figures;
  EXPECT_EQ(run.Starting("soak: real-dump passes ").size(), real_passes == L"0" ? 0u : 1u) << figures;
}

}  // namespace
}  // namespace lumora::test
