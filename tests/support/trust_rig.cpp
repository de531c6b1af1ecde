#include <windows.h>

#include "support/trust_rig.h"

#include <set>
#include <type_traits>

namespace lumora::test {

PuppetShell::PuppetShell() {
  const std::wstring image = PuppetAs(folder_, L"explorer.exe");
  started_ = !image.empty() && child_.Start(image, L"--wait");
}

namespace {

// ScopedHostAboveShell
std::set<HANDLE> g_host_tokens;  // the host's own tokens the library opened
DWORD g_host_level = 0;
bool g_host_query_fails = false;
int g_host_queries = 0;
decltype(&::OpenProcessToken) g_real_open_process_token = nullptr;
decltype(&::GetTokenInformation) g_real_get_token_information = nullptr;

BOOL WINAPI RecordingOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  const BOOL opened = g_real_open_process_token(process, access, token);
  if (opened && ::GetProcessId(process) == ::GetCurrentProcessId()) g_host_tokens.insert(*token);
  return opened;
}

BOOL WINAPI RaisingGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                       PDWORD returned) {
  const bool host = kind == TokenIntegrityLevel && g_host_tokens.count(token) != 0;
  if (host) {
    ++g_host_queries;
    if (g_host_query_fails) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  const BOOL filled = g_real_get_token_information(token, kind, information, length, returned);
  if (filled && host && information != nullptr) {
    const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(information)->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count > 0) *::GetSidSubAuthority(sid, count - 1u) = g_host_level;
  }
  return filled;
}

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

ScopedHostAboveShell::ScopedHostAboveShell(HMODULE module, DWORD level, bool fail)
    : open_(module, "OpenProcessToken", &RecordingOpenProcessToken),
      query_(module, "GetTokenInformation", &RaisingGetTokenInformation) {
  g_host_tokens.clear();
  g_host_level = level;
  g_host_query_fails = fail;
  g_host_queries = 0;
  g_real_open_process_token = open_.original<std::remove_pointer_t<decltype(g_real_open_process_token)>>();
  g_real_get_token_information = query_.original<std::remove_pointer_t<decltype(g_real_get_token_information)>>();
}

ScopedHostAboveShell::~ScopedHostAboveShell() { g_host_tokens.clear(); }

int ScopedHostAboveShell::host_queries() const { return g_host_queries; }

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
