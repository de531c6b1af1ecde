#include <windows.h>

#include "support/trust_rig.h"

#include "common/scoped_resource.h"

#include <set>
#include <string>
#include <type_traits>

namespace lumora::test {

PuppetShell::PuppetShell() {
  const std::wstring image = PuppetAs(folder_, L"explorer.exe");
  started_ = !image.empty() && child_.Start(image, L"--wait");
}

namespace {

// ScopedHostToken
std::set<HANDLE> g_host_tokens;  // the host's own tokens the module opened
bool g_presenting = false;
PresentedHostToken g_presented;
int g_host_queries = 0;
decltype(&::OpenProcessToken) g_real_open_process_token = nullptr;
decltype(&::GetTokenInformation) g_real_get_token_information = nullptr;

BOOL WINAPI RecordingOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  const BOOL opened = g_real_open_process_token(process, access, token);
  if (opened && ::GetProcessId(process) == ::GetCurrentProcessId()) g_host_tokens.insert(*token);
  return opened;
}

// Nested scopes chain their hooks; each link writes the same presented
// values, so the answer does not depend on how many there are.
BOOL WINAPI PresentingGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                          PDWORD returned) {
  const bool host = g_presenting && g_host_tokens.count(token) != 0;
  if (host && kind == TokenIntegrityLevel) {
    ++g_host_queries;
    if (g_presented.integrity_query_fails) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  const BOOL filled = g_real_get_token_information(token, kind, information, length, returned);
  if (!filled || !host || information == nullptr) return filled;
  if (kind == TokenIntegrityLevel) {
    const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(information)->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count > 0) *::GetSidSubAuthority(sid, count - 1u) = g_presented.integrity;
  } else if (kind == TokenElevationType && length >= sizeof(TOKEN_ELEVATION_TYPE)) {
    *static_cast<TOKEN_ELEVATION_TYPE*>(information) = g_presented.elevation_type;
  } else if (kind == TokenElevation && length >= sizeof(TOKEN_ELEVATION)) {
    static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated = g_presented.elevated ? 1 : 0;
  }
  return filled;
}

// OrdinaryHostTokenInChildren
int g_children_scopes = 0;

// ScopedOtherAccount
BOOL WINAPI DifferingEqualSid(PSID, PSID) { return FALSE; }

// ScopedInteractiveHive
HKEY g_hive_key = nullptr;  // weak
HKEY g_last_opened = nullptr;
int g_hive_opens = 0;

LSTATUS WINAPI StandInRegOpenCurrentUser(REGSAM access, PHKEY key) {
  ++g_hive_opens;
  using Open = decltype(&::RegOpenKeyExW);
  const LSTATUS status =
      reinterpret_cast<Open>(ExportOf("advapi32.dll", "RegOpenKeyExW"))(g_hive_key, nullptr, 0, access, key);
  if (status == ERROR_SUCCESS) g_last_opened = *key;
  return status;
}

}  // namespace

ScopedHostToken::ScopedHostToken(HMODULE module, const PresentedHostToken& presented)
    : open_(module, "OpenProcessToken", &RecordingOpenProcessToken),
      query_(module, "GetTokenInformation", &PresentingGetTokenInformation),
      previous_(g_presented),
      had_previous_(g_presenting) {
  if (!had_previous_) {
    g_host_tokens.clear();
    g_host_queries = 0;
    g_real_open_process_token = open_.original<std::remove_pointer_t<decltype(g_real_open_process_token)>>();
    g_real_get_token_information = query_.original<std::remove_pointer_t<decltype(g_real_get_token_information)>>();
  }
  g_presented = presented;
  g_presenting = installed();
}

ScopedHostToken::~ScopedHostToken() {
  g_presented = previous_;
  g_presenting = had_previous_;
  if (!had_previous_) g_host_tokens.clear();
}

int ScopedHostToken::host_queries() const { return g_host_queries; }

ScopedOrdinaryHostToken::ScopedOrdinaryHostToken(HMODULE module, TOKEN_ELEVATION_TYPE type)
    : ScopedHostToken(module, PresentedHostToken{type, false, SECURITY_MANDATORY_MEDIUM_RID, false}) {}

ScopedHostAboveShell::ScopedHostAboveShell(HMODULE module, DWORD level, bool fail)
    : ScopedHostToken(
          module, PresentedHostToken{TokenElevationTypeDefault, level > SECURITY_MANDATORY_MEDIUM_RID, level, fail}) {}

OrdinaryHostTokenInChildren::OrdinaryHostTokenInChildren() { ++g_children_scopes; }

OrdinaryHostTokenInChildren::~OrdinaryHostTokenInChildren() { --g_children_scopes; }

bool PrepareChildHostToken(HANDLE process) {
  if (g_children_scopes == 0) return true;
  const std::wstring dll = BinPath(L"ordinary_host_token.dll");
  const SIZE_T bytes = (dll.size() + 1) * sizeof(wchar_t);
  void* remote = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote == nullptr) return false;
  bool loaded = false;
  if (::WriteProcessMemory(process, remote, dll.c_str(), bytes, nullptr)) {
    // kernel32 sits at the same address in every process of the session, so
    // this process's LoadLibraryW is the child's too.
    auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(ExportOf("kernel32.dll", "LoadLibraryW"));
    const ScopedHandle thread(::CreateRemoteThread(process, nullptr, 0, load, remote, 0, nullptr));
    DWORD module = 0;
    loaded = thread && ::WaitForSingleObject(thread.get(), 30000) == WAIT_OBJECT_0 &&
             ::GetExitCodeThread(thread.get(), &module) && module != 0;
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  return loaded;
}

ScopedOtherAccount::ScopedOtherAccount(HMODULE module) : hook_(module, "EqualSid", &DifferingEqualSid) {}

ScopedInteractiveHive::ScopedInteractiveHive(HKEY key, HMODULE module)
    : hook_(module, "advapi32.dll", "RegOpenCurrentUser", &StandInRegOpenCurrentUser) {
  g_hive_key = key;
  g_hive_opens = 0;
  g_last_opened = nullptr;
}

ScopedInteractiveHive::~ScopedInteractiveHive() { g_hive_key = nullptr; }

int ScopedInteractiveHive::opens() const { return g_hive_opens; }

HKEY ScopedInteractiveHive::last_opened() const { return g_last_opened; }

}  // namespace lumora::test
