// The one decision on whether per-user settings may choose code in this host,
// made from what the interactive-user context learns. Wine's tokens all
// report one user at High integrity, its puppet shell included; a host above
// its shell and another account's hive come from single interceptions of
// the token calls that would answer so on Windows.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "install/interactive_user.h"
#include "install/per_user_trust.h"
#include "support/import_hook.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

BOOL WINAPI NoSessionForThisProcess(DWORD pid, DWORD* session) {
  if (pid == ::GetCurrentProcessId()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return reinterpret_cast<decltype(&::ProcessIdToSessionId)>(ExportOf("kernel32.dll", "ProcessIdToSessionId"))(pid,
                                                                                                               session);
}

int g_snapshots = 0;

HANDLE WINAPI CountingSnapshot(DWORD flags, DWORD pid) {
  ++g_snapshots;
  return reinterpret_cast<decltype(&::CreateToolhelp32Snapshot)>(ExportOf("kernel32.dll", "CreateToolhelp32Snapshot"))(
      flags, pid);
}

TEST(DecidePerUserTrust, TrustsTheHostsOwnHiveOnlyWhenTheHostIsNotAboveItsShell) {
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  enum class Setup { kAsWineIs, kAbove, kBelow, kLevelUnreadable, kOtherAccount, kImpersonating, kNoShellButAbove };
  const struct {
    const char* label;
    Setup setup;
    PerUserTrust expected;
  } cases[] = {
      {"the host at its shell's level (Wine's tokens)", Setup::kAsWineIs, PerUserTrust::kTrusted},
      {"the host above its shell (elevated beside a medium desktop)", Setup::kAbove, PerUserTrust::kHostAboveShell},
      {"the host below its shell", Setup::kBelow, PerUserTrust::kTrusted},
      {"the host's level cannot be read", Setup::kLevelUnreadable, PerUserTrust::kHostAboveShell},
      {"the shell's user is another account", Setup::kOtherAccount, PerUserTrust::kOtherAccountsHive},
      {"the thread already runs as someone of another's choosing", Setup::kImpersonating,
       PerUserTrust::kOtherAccountsHive},
      {"no shell in the host's session to compare with", Setup::kNoShellButAbove, PerUserTrust::kTrusted},
  };
  std::set<std::wstring> reasons;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CloseInteractiveUserRegistryRoot();
    std::unique_ptr<ScopedHostAboveShell> host;
    std::unique_ptr<ScopedOtherAccount> other;
    std::unique_ptr<ScopedImportHook> no_session;
    switch (c.setup) {
      case Setup::kAsWineIs:
        break;
      case Setup::kAbove:
        host = std::make_unique<ScopedHostAboveShell>();
        break;
      case Setup::kBelow:
        host = std::make_unique<ScopedHostAboveShell>(ThisModule(), SECURITY_MANDATORY_LOW_RID);
        break;
      case Setup::kLevelUnreadable:
        host = std::make_unique<ScopedHostAboveShell>(ThisModule(), SECURITY_MANDATORY_SYSTEM_RID, true);
        break;
      case Setup::kOtherAccount:
        other = std::make_unique<ScopedOtherAccount>();
        ASSERT_TRUE(other->installed());
        break;
      case Setup::kImpersonating:
        ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
        break;
      case Setup::kNoShellButAbove:
        host = std::make_unique<ScopedHostAboveShell>();
        no_session = std::make_unique<ScopedImportHook>(ThisModule(), "kernel32.dll", "ProcessIdToSessionId",
                                                        &NoSessionForThisProcess);
        ASSERT_TRUE(no_session->installed());
        break;
    }
    if (host) {
      ASSERT_TRUE(host->installed());
    }
    const PerUserTrust trust = DecidePerUserTrust();
    const bool may = MayPerUserSettingsChooseCode();
    if (c.setup == Setup::kImpersonating) ::RevertToSelf();
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(trust));
    EXPECT_EQ(c.expected == PerUserTrust::kTrusted, may);
    if (c.setup == Setup::kAbove || c.setup == Setup::kBelow) {
      EXPECT_GT(host->host_queries(), 0) << "the host's level was not asked for";
    }
    const wchar_t* reason = PerUserTrustReason(trust);
    ASSERT_NE(nullptr, reason);
    EXPECT_NE(L'\0', reason[0]);
    reasons.insert(reason);
  }
  CloseInteractiveUserRegistryRoot();
  EXPECT_EQ(3u, reasons.size()) << "one reason per decision";
}

TEST(DecidePerUserTrust, WalksTheProcessesOnceWhileTheContextKeepsItsKey) {
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  ScopedImportHook snapshot(ThisModule(), "kernel32.dll", "CreateToolhelp32Snapshot", &CountingSnapshot);
  ASSERT_TRUE(snapshot.installed());
  ScopedHostAboveShell host;
  ASSERT_TRUE(host.installed());
  g_snapshots = 0;
  ASSERT_NE(nullptr, GetInteractiveUserRegistryRoot());
  EXPECT_EQ(1, g_snapshots);
  // The findings of that walk decide, however often asked.
  EXPECT_EQ(static_cast<int>(PerUserTrust::kHostAboveShell), static_cast<int>(DecidePerUserTrust()));
  EXPECT_FALSE(MayPerUserSettingsChooseCode());
  EXPECT_EQ(1, g_snapshots);
  // A context that starts over looks again.
  CloseInteractiveUserRegistryRoot();
  EXPECT_FALSE(MayPerUserSettingsChooseCode());
  EXPECT_EQ(2, g_snapshots);
  CloseInteractiveUserRegistryRoot();
}

}  // namespace
}  // namespace lumora::test
