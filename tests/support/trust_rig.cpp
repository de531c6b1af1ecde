#include <windows.h>

#include "support/trust_rig.h"

#include "common/scoped_resource.h"

#include <set>
#include <string>

namespace lumora::test {

PuppetShell::PuppetShell() {
  const std::wstring image = PuppetAs(folder_, L"explorer.exe");
  started_ = !image.empty() && child_.Start(image, L"--wait");
}

namespace {

// How many OrdinaryHostTokenInChildren live.
int& ChildrenScopes() {
  static int scopes = 0;
  return scopes;
}

}  // namespace

ScopedHostToken::ScopedHostToken(HMODULE module, const PresentedHostToken& presented)
    : presented_(presented),
      // Every live scope learns the host's tokens: the hook it nested in
      // records them too.
      open_(module,
            [this](HANDLE process, DWORD access, PHANDLE token) {
              const BOOL opened = open_.original()(process, access, token);
              if (opened && ::GetProcessId(process) == ::GetCurrentProcessId()) host_tokens_.insert(*token);
              return opened;
            }),
      query_(module, [this](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                            PDWORD returned) { return Present(token, kind, information, length, returned); }) {}

// The latest scope answers alone (it asks the real function, not the scope it
// nested in), so the answer does not depend on how many there are.
BOOL ScopedHostToken::Present(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                              PDWORD returned) {
  const bool host = host_tokens_.count(token) != 0;
  if (host && kind == TokenIntegrityLevel) {
    ++host_queries_;
    if (presented_.integrity_query_fails) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  const BOOL filled = query_.real()(token, kind, information, length, returned);
  if (!filled || !host || information == nullptr) return filled;
  if (kind == TokenIntegrityLevel) {
    const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(information)->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count > 0) *::GetSidSubAuthority(sid, count - 1u) = presented_.integrity;
  } else if (kind == TokenElevationType && length >= sizeof(TOKEN_ELEVATION_TYPE)) {
    *static_cast<TOKEN_ELEVATION_TYPE*>(information) = presented_.elevation_type;
  } else if (kind == TokenElevation && length >= sizeof(TOKEN_ELEVATION)) {
    static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated = presented_.elevated ? 1 : 0;
  }
  return filled;
}

ScopedOrdinaryHostToken::ScopedOrdinaryHostToken(HMODULE module, TOKEN_ELEVATION_TYPE type)
    : ScopedHostToken(module, PresentedHostToken{type, false, SECURITY_MANDATORY_MEDIUM_RID, false}) {}

ScopedHostAboveShell::ScopedHostAboveShell(HMODULE module, DWORD level, bool fail)
    : ScopedHostToken(
          module, PresentedHostToken{TokenElevationTypeDefault, level > SECURITY_MANDATORY_MEDIUM_RID, level, fail}) {}

OrdinaryHostTokenInChildren::OrdinaryHostTokenInChildren() { ++ChildrenScopes(); }

OrdinaryHostTokenInChildren::~OrdinaryHostTokenInChildren() { --ChildrenScopes(); }

bool PrepareChildHostToken(HANDLE process) {
  return ChildrenScopes() == 0 || LoadLibraryInto(process, BinPath(L"ordinary_host_token.dll"));
}

ScopedOtherAccount::ScopedOtherAccount(HMODULE module) : hook_(module, [](PSID, PSID) -> BOOL { return FALSE; }) {}

ScopedInteractiveHive::ScopedInteractiveHive(HKEY key, HMODULE module)
    : key_(key), hook_(module, [this](REGSAM access, PHKEY opened) {
        ++opens_;
        // Past any hook of this module's registry calls: the key is the test's.
        const auto open = reinterpret_cast<decltype(&::RegOpenKeyExW)>(ExportOf("advapi32.dll", "RegOpenKeyExW"));
        const LSTATUS status = open(key_, nullptr, 0, access, opened);
        if (status == ERROR_SUCCESS) last_opened_ = *opened;
        return status;
      }) {}

}  // namespace lumora::test
