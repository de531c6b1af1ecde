#include <windows.h>

#include "install/per_user_trust.h"

#include "install/interactive_user.h"

namespace lumora {

PerUserTrust DecidePerUserTrust() {
  const InteractiveUserFindings findings = GetInteractiveUserFindings();
  if (findings.other_account) return PerUserTrust::kOtherAccountsHive;
  if (!findings.shell_found) return PerUserTrust::kTrusted;
  // A level that could not be read might be the higher one.
  if (!findings.integrity_known || findings.host_integrity > findings.shell_integrity) {
    return PerUserTrust::kHostAboveShell;
  }
  return PerUserTrust::kTrusted;
}

bool MayPerUserSettingsChooseCode() { return DecidePerUserTrust() == PerUserTrust::kTrusted; }

const wchar_t* PerUserTrustReason(PerUserTrust trust) {
  switch (trust) {
    case PerUserTrust::kTrusted:
      return L"per-user settings count: the host's own hive, with no more rights than its user's shell (or no shell)";
    case PerUserTrust::kOtherAccountsHive:
      return L"per-user settings ignored: the per-user hive is another account's than the host's";
    case PerUserTrust::kHostAboveShell:
      return L"per-user settings ignored: the host may hold a higher integrity level than the user's shell";
  }
  return L"per-user settings ignored: unknown decision";
}

}  // namespace lumora
