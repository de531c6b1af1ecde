// The one decision on whether per-user settings may choose code in this host,
// made from what the interactive-user context learns: first as a pure
// function of hand-built findings, then from the real calls. Wine's tokens
// all report the full half of an elevated logon at High integrity, its
// puppet shell included; an ordinary host, a host above its shell and
// another account's hive come from single interceptions of the token calls
// that would answer so on Windows.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "install/interactive_user.h"
#include "host_play/output_line.h"
#include "install/per_user_trust.h"
#include "support/import_hook.h"
#include "support/trust_rig.h"

namespace lumora::test {
namespace {

// What each decision's reason must say of its own situation, in the words
// support staff read in the doctor's report: the verdict and its cause. A
// reason that names another decision's cause (two reasons swapped) fails.
struct ReasonWords {
  // The key of the row: ExpectReasonOf compares it with the expected decision to tell the row that
  // must match from those that must not.
  PerUserTrust trust;
  // Must open the reason. Four of the five rows share one verdict, so it cannot tell the
  // distrusting decisions apart.
  const wchar_t* verdict;
  // May stand anywhere in the reason, but must be long enough to fit one decision alone: "user's
  // shell" by itself would match both the kTrusted and the kHostAboveShell row.
  const wchar_t* cause;
};
// Each decision needs a row here. One without a row would still be checked for the absence of the
// other causes, but nothing would be required of its own text.
constexpr ReasonWords kReasonWords[] = {
    {PerUserTrust::kTrusted, L"per-user settings count", L"no more rights than its user's shell"},
    {PerUserTrust::kOtherAccountsHive, L"per-user settings ignored", L"not the host's own user's"},
    {PerUserTrust::kHostAboveShell, L"per-user settings ignored", L"higher integrity level than the user's shell"},
    {PerUserTrust::kHostElevatedFull, L"per-user settings ignored", L"full token of an elevated logon"},
    {PerUserTrust::kNoShellHostAboveMedium, L"per-user settings ignored", L"no shell in the host's session"},
};

// Holds the reason against all rows, not just the expected one, so a text that carries its own
// cause plus a second one fails too.
void ExpectReasonOf(PerUserTrust expected, const std::wstring& reason) {
  for (const ReasonWords& words : kReasonWords) {
    const bool own = words.trust == expected;
    if (own) {
      // rfind with position 0 can match at the very start and nowhere else, which makes this a
      // prefix test.
      EXPECT_EQ(reason.rfind(words.verdict, 0), 0u) << host_play::Narrow(reason);
    }
    // Compares two truths: the cause is found exactly when the row is the expected one. For
    // kTrusted, the first cause must be present and the other four absent.
    EXPECT_EQ(reason.find(words.cause) != std::wstring::npos, own)
        << host_play::Narrow(reason) << " and \"" << host_play::Narrow(words.cause) << "\"";
  }
}

// Findings of a host whose token was read. The shell and account fields keep their defaults, and
// the rows labelled "no shell" use the result as it is.
InteractiveUserFindings Host(TOKEN_ELEVATION_TYPE type, bool elevated, DWORD integrity) {
  InteractiveUserFindings findings;
  findings.host_token_read = true;
  findings.host_elevation_type = type;
  findings.host_elevated = elevated;
  findings.host_integrity = integrity;
  return findings;
}

// Takes the findings by value and returns the changed copy, so it can be wrapped around Host()
// inside a table row.
InteractiveUserFindings WithShell(InteractiveUserFindings findings, DWORD shell_integrity) {
  findings.shell_found = true;
  findings.shell_integrity_known = true;
  findings.shell_integrity = shell_integrity;
  return findings;
}

TEST(DecidePerUserTrust, DecidesFromTheHostsTokenFirstThenFromTheShell) {
  constexpr DWORD kLow = SECURITY_MANDATORY_LOW_RID;
  constexpr DWORD kMedium = SECURITY_MANDATORY_MEDIUM_RID;
  constexpr DWORD kHigh = SECURITY_MANDATORY_HIGH_RID;
  constexpr DWORD kSystem = SECURITY_MANDATORY_SYSTEM_RID;
  constexpr TOKEN_ELEVATION_TYPE kDefault = TokenElevationTypeDefault;
  constexpr TOKEN_ELEVATION_TYPE kLimited = TokenElevationTypeLimited;
  constexpr TOKEN_ELEVATION_TYPE kFull = TokenElevationTypeFull;
  // Starts from default findings instead of Host(), so host_token_read is never set. Shell and
  // host are both put at medium, a pairing that is trusted elsewhere in the table, which leaves
  // the unread token as the ground for kHostElevatedFull.
  InteractiveUserFindings unread = WithShell(InteractiveUserFindings(), kMedium);
  unread.host_integrity = kMedium;
  // The same host without the flag is the row "no shell, an unelevated program at medium", which
  // is trusted; the account flag alone turns the answer.
  InteractiveUserFindings other = Host(kLimited, false, kMedium);
  other.other_account = true;
  // Equal to the first row of the table except that the shell's level counts as unknown. The
  // medium value stays in the field, so a decision that used it without looking at the flag would
  // answer kTrusted and fail.
  InteractiveUserFindings shell_unknown = WithShell(Host(kLimited, false, kMedium), kMedium);
  shell_unknown.shell_integrity_known = false;
  const struct {
    const char* label;
    InteractiveUserFindings findings;
    PerUserTrust expected;
  } cases[] = {
      // The host's own token.
      {"UAC on, an unelevated program, its shell running", WithShell(Host(kLimited, false, kMedium), kMedium),
       PerUserTrust::kTrusted},
      {"UAC off, a standard user, its shell running", WithShell(Host(kDefault, false, kMedium), kMedium),
       PerUserTrust::kTrusted},
      {"UAC off, an administrator: shell and host both high", WithShell(Host(kDefault, true, kHigh), kHigh),
       PerUserTrust::kTrusted},
      {"the full token of an elevated logon beside its shell", WithShell(Host(kFull, true, kHigh), kMedium),
       PerUserTrust::kHostElevatedFull},
      {"the full token, the shell at the same level (as under Wine)", WithShell(Host(kFull, true, kHigh), kHigh),
       PerUserTrust::kHostElevatedFull},
      {"the full token and no shell (ended, or refusing the host)", Host(kFull, true, kHigh),
       PerUserTrust::kHostElevatedFull},
      {"a token that could not be read", unread, PerUserTrust::kHostElevatedFull},
      // No shell in the session.
      {"no shell, an unelevated program at medium", Host(kLimited, false, kMedium), PerUserTrust::kTrusted},
      {"no shell, a standard user with UAC off", Host(kDefault, false, kMedium), PerUserTrust::kTrusted},
      {"no shell, a low-integrity host", Host(kLimited, false, kLow), PerUserTrust::kTrusted},
      {"no shell, an administrator with UAC off", Host(kDefault, true, kHigh), PerUserTrust::kNoShellHostAboveMedium},
      {"no shell, a service at system integrity", Host(kDefault, true, kSystem), PerUserTrust::kNoShellHostAboveMedium},
      {"no shell, elevated although at medium", Host(kDefault, true, kMedium), PerUserTrust::kNoShellHostAboveMedium},
      {"no shell, high although not elevated", Host(kLimited, false, kHigh), PerUserTrust::kNoShellHostAboveMedium},
      // The shell comparison.
      {"a host above its shell", WithShell(Host(kDefault, true, kSystem), kHigh), PerUserTrust::kHostAboveShell},
      {"a host below its shell", WithShell(Host(kLimited, false, kLow), kMedium), PerUserTrust::kTrusted},
      {"the shell's level could not be read", shell_unknown, PerUserTrust::kHostAboveShell},
      // Whose hive it is.
      {"another account's hive", other, PerUserTrust::kOtherAccountsHive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This overload works on the findings passed in and needs no running shell; the one without
    // arguments, used further down, gathers them from the process.
    const PerUserTrust trust = DecidePerUserTrust(c.findings);
    EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(trust));
    ExpectReasonOf(c.expected, PerUserTrustReason(trust));
  }
}

enum class Setup {
  kAsWineIs,
  kOrdinary,
  kOrdinaryUacOff,
  kAbove,
  kBelow,
  // The host's level, not the shell's. The table above covers the shell's, which ends in
  // kHostAboveShell instead.
  kLevelUnreadable,
  kOtherAccount,
  kImpersonating,
  kNoShellAsWineIs,
  kNoShellButAbove,
  kNoShellOrdinary
};

struct TrustCase {
  const char* label;
  Setup setup;
  PerUserTrust expected;
};

// Found by googletest through the argument's namespace; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.label; }

// The decision is worked out once per context and kept for the process, so
// each row runs in a process of its own, as a freshly loaded module does.
class DecidePerUserTrustAsSetUp : public testing::TestWithParam<TrustCase> {};

// The shell and the interceptions have to be in place before the first question, because the
// answer is kept from then on.
TEST_P(DecidePerUserTrustAsSetUp, TrustsTheHostsOwnHiveOnlyWhenTheHostIsNotAboveItsShell) {
  const TrustCase& c = GetParam();
  // Started for the no-shell setups as well: there a shell does run, and it is the failed session
  // lookup that hides it. Being declared first, it outlives the interceptions below.
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  std::unique_ptr<ScopedHostToken> host;
  std::unique_ptr<ScopedOtherAccount> other;
  std::unique_ptr<ScopedImportHook<&::ProcessIdToSessionId>> no_session;
  const bool no_shell =
      c.setup == Setup::kNoShellAsWineIs || c.setup == Setup::kNoShellButAbove || c.setup == Setup::kNoShellOrdinary;
  if (no_shell) {
    // This process's session cannot be had, so no shell of it is found.
    no_session = std::make_unique<ScopedImportHook<&::ProcessIdToSessionId>>(
        ThisModule(), [&no_session](DWORD pid, DWORD* session) -> BOOL {
          // Failing for this process alone is enough; other process ids still get their real
          // session.
          if (pid == ::GetCurrentProcessId()) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
          }
          // The pointer is captured by reference because it is still empty while the hook is being
          // built. This line may therefore run only after the assignment has finished.
          return no_session->original()(pid, session);
        });
    ASSERT_TRUE(no_session->installed());
  }
  switch (c.setup) {
    // No token interception here: host stays empty and the installed() check below is passed over.
    case Setup::kAsWineIs:
    case Setup::kNoShellAsWineIs:
      break;
    case Setup::kOrdinary:
    case Setup::kNoShellOrdinary:
      host = std::make_unique<ScopedOrdinaryHostToken>();
      break;
    case Setup::kOrdinaryUacOff:
      host = std::make_unique<ScopedOrdinaryHostToken>(ThisModule(), TokenElevationTypeDefault);
      break;
    case Setup::kAbove:
      host = std::make_unique<ScopedHostAboveShell>();
      break;
    case Setup::kBelow:
      // The same interception with a low level puts the host under its shell: low is 0x1000, while
      // the shell under Wine reports high, 0x3000.
      host = std::make_unique<ScopedHostAboveShell>(ThisModule(), SECURITY_MANDATORY_LOW_RID);
      break;
    case Setup::kLevelUnreadable:
      host = std::make_unique<ScopedHostAboveShell>(ThisModule(), SECURITY_MANDATORY_SYSTEM_RID, true);
      break;
    case Setup::kOtherAccount:
      // An ordinary token comes first, so that the full token Wine reports is not a second ground
      // for distrust beside the account.
      host = std::make_unique<ScopedOrdinaryHostToken>();
      other = std::make_unique<ScopedOtherAccount>();
      ASSERT_TRUE(other->installed());
      break;
    case Setup::kImpersonating:
      host = std::make_unique<ScopedOrdinaryHostToken>();
      // Gives the thread a token of its own, a copy of the process's. Even the same user's
      // identity on the thread is expected to end in kOtherAccountsHive.
      ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
      break;
    case Setup::kNoShellButAbove:
      host = std::make_unique<ScopedHostAboveShell>();
      break;
  }
  if (host) {
    ASSERT_TRUE(host->installed());
  }
  const PerUserTrust trust = DecidePerUserTrust();
  const bool may = MayPerUserSettingsChooseCode();
  // Only after both questions: reverting earlier would take the situation away before the context
  // looks at it.
  if (c.setup == Setup::kImpersonating) ::RevertToSelf();
  EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(trust));
  EXPECT_EQ(c.expected == PerUserTrust::kTrusted, may);
  // Shows that the verdict rests on the intercepted level and was not reached without asking for
  // it.
  if (c.setup == Setup::kAbove || c.setup == Setup::kBelow) {
    EXPECT_GT(host->host_queries(), 0) << "the host's level was not asked for";
  }
  ExpectReasonOf(c.expected, PerUserTrustReason(trust));
  CloseInteractiveUserRegistryRoot();
}

// Test names may hold only letters, digits and underscores, so the labels will not do. The index
// is the row's place in the Values list below, not the Setup value: index 3 gives "Above". A row
// added or moved there needs the same change here, as the index is not checked.
std::string SetupName(const testing::TestParamInfo<TrustCase>& info) {
  static const char* const names[] = {"AsWineIs",        "Ordinary",        "OrdinaryUacOff", "Above",
                                      "Below",           "LevelUnreadable", "OtherAccount",   "Impersonating",
                                      "NoShellAsWineIs", "NoShellButAbove", "NoShellOrdinary"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Setups, DecidePerUserTrustAsSetUp,
    testing::Values(
        TrustCase{"Wine's token as it is: the full half of an elevated logon", Setup::kAsWineIs,
                  PerUserTrust::kHostElevatedFull},
        TrustCase{"an unelevated program with UAC on, below its shell", Setup::kOrdinary, PerUserTrust::kTrusted},
        TrustCase{"a standard user's program with UAC off", Setup::kOrdinaryUacOff, PerUserTrust::kTrusted},
        TrustCase{"the host above its shell (not a split token)", Setup::kAbove, PerUserTrust::kHostAboveShell},
        TrustCase{"the host below its shell", Setup::kBelow, PerUserTrust::kTrusted},
        TrustCase{"the host's level cannot be read", Setup::kLevelUnreadable, PerUserTrust::kHostElevatedFull},
        TrustCase{"the shell's user is another account", Setup::kOtherAccount, PerUserTrust::kOtherAccountsHive},
        TrustCase{"the thread already runs as someone of another's choosing", Setup::kImpersonating,
                  PerUserTrust::kOtherAccountsHive},
        TrustCase{"no shell, Wine's full token", Setup::kNoShellAsWineIs, PerUserTrust::kHostElevatedFull},
        TrustCase{"no shell, a host at system integrity", Setup::kNoShellButAbove,
                  PerUserTrust::kNoShellHostAboveMedium},
        TrustCase{"no shell, an unelevated program at medium", Setup::kNoShellOrdinary, PerUserTrust::kTrusted}),
    SetupName);

TEST(DecidePerUserTrust, WalksTheProcessesOnceWhileTheContextKeepsItsKey) {
  PuppetShell shell;
  ASSERT_TRUE(shell.started());
  int snapshots = 0;
  // Each snapshot of the process list counts as one walk. The call is passed on, so the puppet
  // shell is really found.
  ScopedImportHook<&::CreateToolhelp32Snapshot> snapshot(ThisModule(), [&](DWORD flags, DWORD pid) {
    ++snapshots;
    return snapshot.original()(flags, pid);
  });
  ASSERT_TRUE(snapshot.installed());
  // Chosen for its verdict: kHostAboveShell can come neither from Wine's own token, which gives
  // kHostElevatedFull, nor from a host without a shell.
  ScopedHostAboveShell host;
  ASSERT_TRUE(host.installed());
  // Asking for the root builds the context, and this is the one walk counted until the context is
  // closed.
  ASSERT_NE(nullptr, GetInteractiveUserRegistryRoot());
  EXPECT_EQ(1, snapshots);
  // The findings of that walk decide, however often asked.
  EXPECT_EQ(static_cast<int>(PerUserTrust::kHostAboveShell), static_cast<int>(DecidePerUserTrust()));
  EXPECT_FALSE(MayPerUserSettingsChooseCode());
  EXPECT_EQ(1, snapshots);
  // A context that starts over looks again.
  CloseInteractiveUserRegistryRoot();
  // Here the question itself comes first, with no call for the root before it, and has to build
  // the context: the count goes from 1 to 2.
  EXPECT_FALSE(MayPerUserSettingsChooseCode());
  EXPECT_EQ(2, snapshots);
  // Drops what was learnt under the interceptions before they end with this scope.
  CloseInteractiveUserRegistryRoot();
}

}  // namespace
}  // namespace lumora::test
