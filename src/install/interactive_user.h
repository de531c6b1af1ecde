// The registry hive of the user whose shell runs in the host's session.
#pragma once

#include <windows.h>

namespace lumora {

// Makes the calling thread impersonate the interactive user when it is not
// impersonating already and the process runs as someone else; reverts when
// it goes out of scope. Owns no handle after construction.
class InteractiveUserImpersonation {
 public:
  InteractiveUserImpersonation();
  ~InteractiveUserImpersonation();
  InteractiveUserImpersonation(const InteractiveUserImpersonation&) = delete;
  InteractiveUserImpersonation& operator=(const InteractiveUserImpersonation&) = delete;

  bool impersonated = false;
};

// A token (0xF access) of the first "explorer.exe" in the host's session
// whose token opens; INVALID_HANDLE_VALUE when none. The caller closes it.
HANDLE FindInteractiveUserToken();

// The interactive user's HKEY_CURRENT_USER, opened once and kept for the
// process's life (the caller must not close it); null when it cannot be
// opened, in which case the next call tries again.
HKEY GetInteractiveUserRegistryRoot();

}  // namespace lumora
