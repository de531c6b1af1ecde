#include <windows.h>

#include "install/interactive_user.h"

#include <tlhelp32.h>

#include <cwchar>
#include <new>
#include <vector>

#include "common/scoped_resource.h"
#include "common/token_information.h"

namespace lumora {

namespace {

// Set by the first RegOpenCurrentUser that succeeds and kept open until the
// module is unloaded: the snapshot, token queries and impersonation are too
// costly to repeat for every registry read. The findings of the attempt are
// kept with it, so that judging the hive costs no second walk.
HKEY g_interactive_user_key = nullptr;
InteractiveUserFindings g_findings;

constexpr DWORD kUnknownSession = 0xFFFFFFFF;
constexpr DWORD kShellProcessAccess = SYNCHRONIZE | PROCESS_QUERY_INFORMATION;
constexpr DWORD kShellTokenAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY;

bool QuerySession(DWORD process_id, DWORD& session) noexcept {
  session = kUnknownSession;
  return ::ProcessIdToSessionId(process_id, &session) && session != kUnknownSession;
}

bool IsShellImage(const PROCESSENTRY32W& entry) noexcept {
  // The name comes from another process's image; without its terminator the
  // comparison would run off the record.
  if (::wcsnlen(entry.szExeFile, MAX_PATH) == MAX_PATH) return false;
  return ::_wcsicmp(entry.szExeFile, L"explorer.exe") == 0;
}

// Every "explorer.exe" of the snapshot, in the snapshot's order. Running out
// of memory part-way keeps the candidates already found.
std::vector<DWORD> ListShellProcesses(HANDLE snapshot) noexcept {
  std::vector<DWORD> candidates;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (!IsShellImage(entry)) continue;
    try {
      candidates.push_back(entry.th32ProcessID);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  return candidates;
}

// The token's TOKEN_USER record in a block of exactly the size the token
// reports, or an empty block when it cannot be read or names no valid SID.
ScopedHeapMemory ReadTokenUser(HANDLE token) noexcept {
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenUser, nullptr, 0, &size) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return ScopedHeapMemory();
  }
  ScopedHeapMemory block(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (!block) return ScopedHeapMemory();
  if (!::GetTokenInformation(token, TokenUser, block.get(), size, &size)) return ScopedHeapMemory();
  const PSID sid = static_cast<const TOKEN_USER*>(block.get())->User.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return ScopedHeapMemory();
  return block;
}

PSID SidOf(const ScopedHeapMemory& token_user) noexcept {
  return static_cast<const TOKEN_USER*>(token_user.get())->User.Sid;
}

// One fixed-size answer of the token, or false.
template <typename Answer>
bool ReadTokenValue(HANDLE token, TOKEN_INFORMATION_CLASS kind, Answer& answer) noexcept {
  DWORD size = 0;
  return ::GetTokenInformation(token, kind, &answer, sizeof(answer), &size) && size == sizeof(answer);
}

// What the host's own token says of the rights it holds; all or nothing.
void ReadHostToken(HANDLE token, InteractiveUserFindings& findings) noexcept {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  TOKEN_ELEVATION elevation = {};
  DWORD integrity = 0;
  if (!ReadTokenValue(token, TokenElevationType, type) || !ReadTokenValue(token, TokenElevation, elevation) ||
      !ReadIntegrityLevel(token, integrity)) {
    return;
  }
  findings.host_token_read = true;
  findings.host_elevation_type = type;
  findings.host_elevated = elevation.TokenIsElevated != 0;
  findings.host_integrity = integrity;
}

}  // namespace

HANDLE FindInteractiveUserToken() {
  DWORD host_session = kUnknownSession;
  if (!QuerySession(::GetCurrentProcessId(), host_session)) return INVALID_HANDLE_VALUE;

  std::vector<DWORD> candidates;
  {
    ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return INVALID_HANDLE_VALUE;
    candidates = ListShellProcesses(snapshot.get());
  }

  for (DWORD process_id : candidates) {
    // A shell of another session belongs to a user who is not at this screen.
    DWORD session = kUnknownSession;
    if (!QuerySession(process_id, session) || session != host_session) continue;
    ScopedHandle process(::OpenProcess(kShellProcessAccess, FALSE, process_id));
    if (!process) continue;
    HANDLE token = nullptr;
    const BOOL opened = ::OpenProcessToken(process.get(), kShellTokenAccess, &token);
    process.reset();
    if (opened && token != nullptr) return token;
  }
  return INVALID_HANDLE_VALUE;
}

InteractiveUserImpersonation::InteractiveUserImpersonation() {
  {
    ScopedHandle thread_token;
    // Either way below, whose hive the thread sees is not known here.
    findings.other_account = true;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, FALSE, thread_token.put())) {
      // Whoever made this thread impersonate chose the account; keep it.
      return;
    }
    // Anything but "no token" leaves the thread's state unknown: better to
    // read the hive the thread already sees than to stack a second identity.
    if (::GetLastError() != ERROR_NO_TOKEN) return;
    findings.other_account = false;
  }

  // The host's own rights matter whether or not a shell is found: with no
  // desktop to compare with, they alone decide.
  ScopedHandle own_token;
  const bool own_token_opened = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_READ, own_token.put()) != FALSE;
  if (own_token_opened) ReadHostToken(own_token.get(), findings);

  const HANDLE found = FindInteractiveUserToken();
  if (found == INVALID_HANDLE_VALUE) return;
  ScopedHandle shell_token(found);
  findings.shell_found = true;
  if (!own_token_opened) return;

  // Only a positive answer spares the impersonation: a SID that cannot be
  // read says nothing about who the shell's user is.
  bool same_user = false;
  ScopedHeapMemory shell_user = ReadTokenUser(shell_token.get());
  if (shell_user) {
    ScopedHeapMemory own_user = ReadTokenUser(own_token.get());
    if (own_user) same_user = ::EqualSid(SidOf(shell_user), SidOf(own_user)) == TRUE;
  }
  if (same_user) {
    // The host's own hive; how far it may be believed depends on whether
    // the host holds more rights than the user's desktop programs.
    findings.shell_integrity_known = ReadIntegrityLevel(shell_token.get(), findings.shell_integrity);
    return;
  }

  // Reverting is harmless when the impersonation did not take, so the flag
  // does not depend on its result.
  findings.other_account = true;
  ::ImpersonateLoggedOnUser(shell_token.get());
  impersonated = true;
}

InteractiveUserImpersonation::~InteractiveUserImpersonation() {
  if (impersonated) ::RevertToSelf();
}

HKEY GetInteractiveUserRegistryRoot() {
  if (g_interactive_user_key != nullptr) return g_interactive_user_key;
  {
    // Nothing but the open runs under the borrowed identity.
    InteractiveUserImpersonation impersonation;
    ::RegOpenCurrentUser(KEY_READ, &g_interactive_user_key);
    g_findings = impersonation.findings;
  }
  return g_interactive_user_key;
}

InteractiveUserContext GetInteractiveUserContext() {
  InteractiveUserContext context;
  context.key = GetInteractiveUserRegistryRoot();
  context.findings = g_findings;
  return context;
}

void CloseInteractiveUserRegistryRoot() noexcept {
  if (g_interactive_user_key != nullptr) ::RegCloseKey(g_interactive_user_key);
  g_interactive_user_key = nullptr;
  g_findings = InteractiveUserFindings();
}

}  // namespace lumora
