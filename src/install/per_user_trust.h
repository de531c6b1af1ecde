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
//   - in the host's own hive only when the host's integrity level is not
//     above that of the interactive user's shell. With UAC off, or where every
//     token reports the same level, both are equal and the values count.
//
// With no shell in the host's session there is no desktop to compare with,
// and the values count. Anything that cannot be read counts against them.
// Values that are not code (the dump policy) are not decided here.
#pragma once

#include <windows.h>

namespace lumora {

enum class PerUserTrust {
  kTrusted,            // per-user values may choose code and commands
  kOtherAccountsHive,  // the per-user hive is not the host's own user's
  kHostAboveShell,     // the host holds more rights than the user's desktop
};

// For this host, now. Uses (and, on first use, makes) the interactive-user
// context; repeated calls cost no further process walk once its key is kept.
// For tests and the doctor; the module itself calls
// MayPerUserSettingsChooseCode.
PerUserTrust DecidePerUserTrust();

// DecidePerUserTrust() == PerUserTrust::kTrusted.
bool MayPerUserSettingsChooseCode();

// One line of plain text for diagnostics; never null. For the doctor and
// tests; the module itself never names its decision.
const wchar_t* PerUserTrustReason(PerUserTrust trust);

}  // namespace lumora
