// HKLM\Software as a 32-bit process sees it on 64-bit Windows: two views,
// the 32-bit one under WOW6432Node. The install settings are read from the
// 32-bit view first, the dump policy from the 64-bit view first. Written and
// read here for real, under a key of this process's own in the machine hive
// of the test prefix.
//
// Only a WOW64 process has two views; elsewhere the cases are skipped. The
// test command runs them again in a 64-bit prefix, where they hold (and
// where LUMORA_EXPECT_WOW64 makes a skip a failure).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/scoped_resource.h"
#include "dump/dump_internal.h"
#include "dump/dump_policy.h"
#include "install/install_internal.h"
#include "install/installation_root.h"

namespace lumora::test {
namespace {

constexpr REGSAM kView32 = KEY_WOW64_32KEY;
constexpr REGSAM kView64 = KEY_WOW64_64KEY;
constexpr wchar_t kValueName[] = L"InstallRoot";
constexpr wchar_t kText32[] = L"C:\\thirty-two";
constexpr wchar_t kText64[] = L"C:\\sixty-four";

bool RunsUnderWow64() {
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

class MachineHiveViews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunsUnderWow64()) {
      // The run in the 64-bit prefix says so, and must not pass by skipping.
      if (::GetEnvironmentVariableW(L"LUMORA_EXPECT_WOW64", nullptr, 0) != 0) FAIL() << "expected to run under WOW64";
      GTEST_SKIP() << "not a WOW64 process: the machine hive has one view here";
    }
    sub_key_ = L"Software\\LumoraTests\\Views-" + std::to_wstring(::GetCurrentProcessId());
    RemoveBoth();
  }
  void TearDown() override {
    if (!sub_key_.empty()) RemoveBoth();
  }

  // The key in one view, with the value when `text` is given.
  LONG Write(REGSAM view, const wchar_t* text) const {
    ScopedRegKey key;
    const LONG status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub_key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                                          nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS || text == nullptr) return status;
    return ::RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
  }
  void Remove(REGSAM view) const { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, sub_key_.c_str(), view, 0); }
  void RemoveBoth() const {
    Remove(kView32);
    Remove(kView64);
  }

  std::wstring InstallSetting() const {
    wchar_t buffer[MAX_PATH] = {};
    if (QueryRegistryString(HKEY_LOCAL_MACHINE, sub_key_, kValueName, buffer, MAX_PATH) != S_OK) return L"<failed>";
    return buffer;
  }
  std::wstring PolicySetting() const {
    return ReadRegistryStringOrDefault(HKEY_LOCAL_MACHINE, sub_key_, kValueName, L"<default>");
  }

  std::wstring sub_key_;
};

TEST_F(MachineHiveViews, AreTwoKeysThatEachReaderTakesInItsOwnOrder) {
  ASSERT_EQ(ERROR_SUCCESS, Write(kView32, kText32));
  ASSERT_EQ(ERROR_SUCCESS, Write(kView64, kText64));
  // The views really are apart: the default view of a 32-bit process is
  // the 32-bit one.
  ScopedRegKey key;
  ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub_key_.c_str(), 0, KEY_READ, key.put()));
  wchar_t seen[MAX_PATH] = {};
  DWORD size = sizeof(seen) - sizeof(wchar_t);
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegQueryValueExW(key.get(), kValueName, nullptr, nullptr, reinterpret_cast<BYTE*>(seen), &size));
  key.reset();
  ASSERT_STREQ(kText32, seen);

  EXPECT_EQ(kText32, InstallSetting());
  EXPECT_EQ(kText64, PolicySetting());
}

TEST_F(MachineHiveViews, TheOtherViewIsReadOnlyWhenTheKeyIsMissingInTheFirst) {
  const struct {
    const char* label;
    const wchar_t* in_32;  // nullptr: key without the value
    bool key_in_32;
    const wchar_t* in_64;
    bool key_in_64;
    const wchar_t* install_setting;
    const wchar_t* policy_setting;
  } cases[] = {
      {"only the 64-bit view has the key", nullptr, false, kText64, true, kText64, kText64},
      {"only the 32-bit view has the key", kText32, true, nullptr, false, kText32, kText32},
      // A key that opens is the one read, value or not.
      {"the 32-bit key lacks the value", nullptr, true, kText64, true, L"<failed>", kText64},
      {"the 64-bit key lacks the value", kText32, true, nullptr, true, kText32, L"<default>"},
      {"neither view has the key", nullptr, false, nullptr, false, L"<failed>", L"<default>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveBoth();
    if (c.key_in_32) {
      ASSERT_EQ(ERROR_SUCCESS, Write(kView32, c.in_32));
    }
    if (c.key_in_64) {
      ASSERT_EQ(ERROR_SUCCESS, Write(kView64, c.in_64));
    }
    EXPECT_EQ(c.install_setting, InstallSetting());
    EXPECT_EQ(c.policy_setting, PolicySetting());
  }
}

}  // namespace
}  // namespace lumora::test
