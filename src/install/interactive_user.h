// The registry hive of the user whose shell runs in the host's session.
#pragma once

#include <windows.h>

namespace lumora {

// What the host's own token and the choice of the interactive user's hive
// showed, for deciding how far that hive may be believed. Integrity levels
// are the RIDs of the tokens' mandatory labels (SECURITY_MANDATORY_*_RID).
struct InteractiveUserFindings {
  // The host process's own token: its elevation type, whether it is
  // elevated, and its integrity level were all read.
  bool host_token_read = false;
  TOKEN_ELEVATION_TYPE host_elevation_type = TokenElevationTypeDefault;
  bool host_elevated = false;
  DWORD host_integrity = 0;
  // A shell of the host's session was chosen and its token looked at.
  bool shell_found = false;
  // The hive is not (or cannot be shown to be) the host's own user's: the
  // thread impersonated the shell's user, or already ran under an identity
  // of someone else's choosing.
  bool other_account = false;
  // The shell's level was read; only for a shell of the host's own user.
  bool shell_integrity_known = false;
  DWORD shell_integrity = 0;
};

// The interactive user's hive and what choosing it showed, from one attempt.
struct InteractiveUserContext {
  HKEY key = nullptr;  // weak: kept by the module, never closed by the caller
  InteractiveUserFindings findings;
};

// Makes the calling thread impersonate the interactive user when it is not
// impersonating already and the process runs as someone else; reverts when
// it goes out of scope. Owns no handle after construction. For tests; the
// module itself calls GetInteractiveUserRegistryRoot.
class InteractiveUserImpersonation {
 public:
  InteractiveUserImpersonation();
  ~InteractiveUserImpersonation();
  InteractiveUserImpersonation(const InteractiveUserImpersonation&) = delete;
  InteractiveUserImpersonation& operator=(const InteractiveUserImpersonation&) = delete;

  bool impersonated = false;
  InteractiveUserFindings findings;
};

// A token (0xF access) of the first "explorer.exe" in the host's session
// whose token opens; INVALID_HANDLE_VALUE when none. The caller closes it.
// For tests; the module itself calls GetInteractiveUserRegistryRoot.
HANDLE FindInteractiveUserToken();

// The interactive user's HKEY_CURRENT_USER, opened once and kept while this
// module stays loaded (the caller must not close it); null when it cannot be
// opened, in which case the next call tries again.
HKEY GetInteractiveUserRegistryRoot();

// The kept key with the findings of the attempt that opened it; while no
// key could be opened, the findings of this call's attempt and a null key.
InteractiveUserContext GetInteractiveUserContext();

// Closes the kept key and forgets what was learned with it. For the
// module's unload only: no other thread may be using the key.
void CloseInteractiveUserRegistryRoot() noexcept;

}  // namespace lumora
