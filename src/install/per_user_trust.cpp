#include <windows.h>

#include "install/per_user_trust.h"

namespace lumora {

PerUserTrust DecidePerUserTrust(const InteractiveUserFindings& findings) noexcept {
  // Whose hive it is settles it before anything about the host: no right of
  // the host makes another account's values its own.
  if (findings.other_account) return PerUserTrust::kOtherAccountsHive;
  // A token that could not be read might be the full one.
  if (!findings.host_token_read || findings.host_elevation_type == TokenElevationTypeFull) {
    return PerUserTrust::kHostElevatedFull;
  }
  if (!findings.shell_found) {
    const bool ordinary = findings.host_integrity <= SECURITY_MANDATORY_MEDIUM_RID && !findings.host_elevated;
    return ordinary ? PerUserTrust::kTrusted : PerUserTrust::kNoShellHostAboveMedium;
  }
  // A level that could not be read might be the higher one.
  if (!findings.shell_integrity_known || findings.host_integrity > findings.shell_integrity) {
    return PerUserTrust::kHostAboveShell;
  }
  return PerUserTrust::kTrusted;
}

PerUserTrust DecidePerUserTrust() { return DecidePerUserTrust(GetInteractiveUserContext().findings); }

bool MayPerUserSettingsChooseCode() { return DecidePerUserTrust() == PerUserTrust::kTrusted; }

const wchar_t* PerUserTrustReason(PerUserTrust trust) {
  switch (trust) {
    case PerUserTrust::kTrusted:
      return L"per-user settings count: the host's own hive, with no more rights than its user's shell (or, with no "
             L"shell, at most medium integrity and not elevated)";
    case PerUserTrust::kOtherAccountsHive:
      return L"per-user settings ignored: the per-user hive is not the host's own user's";
    case PerUserTrust::kHostAboveShell:
      return L"per-user settings ignored: the host may hold a higher integrity level than the user's shell";
    case PerUserTrust::kHostElevatedFull:
      return L"per-user settings ignored: the host runs with the full token of an elevated logon, whose filtered "
             L"token runs the user's other programs";
    case PerUserTrust::kNoShellHostAboveMedium:
      return L"per-user settings ignored: no shell in the host's session, and the host is above medium integrity or "
             L"elevated";
  }
  return L"per-user settings ignored: unknown decision";
}

}  // namespace lumora
