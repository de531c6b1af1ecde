// Whether per-user settings may choose code or commands in this host.
//
// The module runs inside Windows Error Reporting's host, which may hold more
// rights than the people who can write a user's registry hive: an elevated
// host (a suite program run as administrator, the elevated installer) beside
// a desktop of medium integrity, or a host that runs as another account and
// reads the interactive user's hive. HKEY_CURRENT_USER is writable by every
// medium-integrity process of its user, so a value there that picks a
// library to load or a program to start would let any such process run its
// code with the host's rights. Per-user values may therefore choose code only
// where no process with fewer rights than the host can have written them:
//
//   - never in a hive of another account (the module impersonated the
//     interactive user to read it, or the thread already ran as someone
//     else);
//   - never in a host whose token is the full half of a split logon
//     (TokenElevationTypeFull): the filtered half of that same logon runs
//     the user's desktop programs, with fewer rights, shell or no shell;
//   - with no shell in the host's session, only in a host of at most medium
//     integrity that is not elevated. The shell is no witness here: a
//     process of the user can end it, or deny the host access to it, and
//     some sessions have none at all;
//   - otherwise only when the host's integrity level is not above that of
//     the interactive user's shell. With UAC off, or where every token
//     reports the same level, both are equal and the values count.
//
// Anything that cannot be read counts against them. Values that are not
// code (the dump policy) are not decided here.
#pragma once

#include <windows.h>

#include "install/interactive_user.h"

namespace lumora {

enum class PerUserTrust {
  kTrusted,                 // per-user values may choose code and commands
  kOtherAccountsHive,       // the per-user hive is not the host's own user's
  kHostAboveShell,          // the host holds more rights than the user's desktop
  kHostElevatedFull,        // the host is the full token of a split logon
  kNoShellHostAboveMedium,  // no shell to compare with, and the host is above medium or elevated
};

// The decision for a host of which `findings` are known; no system call.
PerUserTrust DecidePerUserTrust(const InteractiveUserFindings& findings) noexcept;

// For this host, now: the decision for GetInteractiveUserContext().findings.
// Repeated calls cost no further process walk once the context keeps its key.
PerUserTrust DecidePerUserTrust();

// DecidePerUserTrust() == PerUserTrust::kTrusted.
bool MayPerUserSettingsChooseCode();

// One line of plain text for diagnostics; never null. For the doctor and
// tests; the module itself never names its decision.
const wchar_t* PerUserTrustReason(PerUserTrust trust);

}  // namespace lumora
