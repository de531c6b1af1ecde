// A suite program built on nothing but include/lumora/wer_suite.h
// (tests/programs/suite_client.cpp) does the suite's whole part at once:
// registers the module, sets its crash-state block, holds its installer
// mutex; this process checks each from outside.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "support/win32_error.h"
#include "host_play/command_line.h"
#include "host_play/registry_redirect.h"
#include "host_play/output_line.h"

#include <string>
#include <vector>

namespace lumora::test {
namespace {

// Given relative to a hive's root, so that Listed can put the redirected hive's key in front of
// it.
constexpr wchar_t kModulesKey[] =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";

// The child redirects its own HKCU and HKLM below this private key of the
// real HKCU (RegOverridePredefKey works per process), deleted before and
// after the test.
class ChildRegistry {
 public:
  // The process id in the name keeps test programs running side by side apart; the deletion clears
  // what an earlier run under the same id may have left.
  ChildRegistry() : key_(L"Software\\LumoraTests\\suite-client-" + std::to_wstring(::GetCurrentProcessId())) {
    DeleteTree(HKEY_CURRENT_USER, key_);
  }
  ~ChildRegistry() { DeleteTree(HKEY_CURRENT_USER, key_); }
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  const std::wstring& key() const { return key_; }

  // ERROR_SUCCESS with `data` set when the child's hive (L"HKCU" or L"HKLM")
  // lists `path`; else the error of opening the key or reading the value.
  LONG Listed(const wchar_t* hive, const std::wstring& path, DWORD& type, DWORD& data) const {
    const std::wstring root =
        std::wstring(hive) == L"HKCU" ? host_play::UserHiveKey(key_) : host_play::MachineHiveKey(key_);
    const std::wstring sub_key = root + L"\\" + kModulesKey;
    ScopedRegKey key;
    const LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, sub_key.c_str(), 0, KEY_QUERY_VALUE, key.put());
    if (status != ERROR_SUCCESS) return status;
    DWORD size = sizeof(data);
    return ::RegQueryValueExW(key.get(), path.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  }

 private:
  std::wstring key_;
};

DWORD MappingOpenError(const std::wstring& name, int& byte0) {
  const ScopedHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
  if (!mapping) return ::GetLastError();
  const ScopedMappedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view) return ::GetLastError();
  byte0 = *static_cast<const BYTE*>(view.get());
  return ERROR_SUCCESS;
}

DWORD MutexOpenError(const std::wstring& name) {
  const ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  return mutex ? ERROR_SUCCESS : ::GetLastError();
}

TEST(SuiteProgram, RegistersSetsItsBlockAndHoldsItsMutexWithTheHeaderAlone) {
  // Declared before the child and so destroyed after it: the key is deleted once the child object
  // is gone.
  ChildRegistry registry;
  const std::wstring dll = BinPath(L"lumorawer.dll");
  ChildProcess child;
  ASSERT_TRUE(
      child.Start(BinPath(L"suite_client.exe"), host_play::QuoteArgument(host_play::RegistrySwitch(registry.key())) +
                                                    L" " + host_play::QuoteArgument(L"--register-machine=" + dll) +
                                                    L" " + host_play::QuoteArgument(L"--register-user=" + dll) +
                                                    L" --block --handled=1 --installer --wait"))
      << Win32Error("ChildProcess::Start");
  const DWORD pid = child.pid();

  for (const wchar_t* hive : {L"HKLM", L"HKCU"}) {
    SCOPED_TRACE(host_play::Narrow(hive));
    DWORD type = REG_NONE;
    // Neither starting value is an expected one, so a read that never happened cannot pass for a
    // REG_DWORD of 0.
    DWORD data = 0xFFFFFFFF;
    EXPECT_EQ(ERROR_SUCCESS, registry.Listed(hive, dll, type, data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(0u, data);
  }
  // The block's name takes the process id as signed, the mutex's as unsigned: id 4294967292 would
  // give "-4" at the end of the first and "4294967292" at the start of the second.
  const std::wstring block = L"QRTX{5E2C19A7-3B84-4F61-A0D9-8C7E4B21F6D3}" + std::to_wstring(static_cast<int>(pid));
  const std::wstring mutex = std::to_wstring(pid) + L"installer";
  // No byte is -1, so the 1 expected below can only come from the mapping.
  int byte0 = -1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), MappingOpenError(block, byte0));
  EXPECT_EQ(1, byte0);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), MutexOpenError(mutex));

  // A named object lives until its last handle closes. The helpers above closed theirs, so the
  // child's end must take both names away.
  child.Terminate();
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), MappingOpenError(block, byte0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), MutexOpenError(mutex));
}

TEST(SuiteProgram, EndsWithTheFirstFailureItMeets) {
  const std::wstring dll = BinPath(L"lumorawer.dll");
  const struct {
    std::vector<std::wstring> actions;
    // The code of the first action that fails, or 0. In the last case the release lets the third
    // action create the mutex again, and only the fourth meets ERROR_ALREADY_EXISTS.
    DWORD exit_code;
    LONG user_listing;  // of the user hive's value afterwards
  } cases[] = {
      {{L"--register-user=" + dll, L"--unregister-user=" + dll}, 0, ERROR_FILE_NOT_FOUND},
      {{L"--register-user=" + dll, L"--unregister-process=" + dll}, 0, ERROR_SUCCESS},
      {{L"--register-user=lumorawer.dll", L"--block"}, static_cast<DWORD>(E_INVALIDARG), ERROR_FILE_NOT_FOUND},
      {{L"--handled=1"}, ERROR_INVALID_HANDLE, ERROR_FILE_NOT_FOUND},
      {{L"--block", L"--block"}, ERROR_ALREADY_EXISTS, ERROR_FILE_NOT_FOUND},
      {{L"--installer", L"--release-installer", L"--installer", L"--installer"},
       ERROR_ALREADY_EXISTS,
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.actions.front()));
    // A fresh key for each case: the second case leaves its value listed, which would otherwise
    // show up in the cases after it.
    ChildRegistry registry;
    ChildProcess child;
    std::wstring arguments = host_play::QuoteArgument(host_play::RegistrySwitch(registry.key()));
    for (const std::wstring& action : c.actions) arguments += L" " + host_play::QuoteArgument(action);
    ASSERT_TRUE(child.Start(BinPath(L"suite_client.exe"), arguments, false)) << Win32Error("ChildProcess::Start");
    EXPECT_EQ(c.exit_code, child.Wait());
    DWORD type = REG_NONE;
    DWORD data = 0;
    // ERROR_FILE_NOT_FOUND stands for a missing key as well as a missing value, so it fits both a
    // case that removed its value and one that never wrote any.
    EXPECT_EQ(c.user_listing, registry.Listed(L"HKCU", dll, type, data));
  }
}

}  // namespace
}  // namespace lumora::test
