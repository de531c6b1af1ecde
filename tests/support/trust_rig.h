// How the host's token looks to the library, for tests of what per-user
// settings may choose. Wine runs every process as one user whose token
// reports the full half of an elevated logon (TokenElevationTypeFull,
// elevated, High integrity), so under Wine per-user values never choose code
// unless a test presents another token. The situations Windows produces for
// real are made here by single interceptions of the calls that would answer
// so, in one module (the test program by default, or a loaded copy of
// lumorawer.dll):
//
//   ScopedOrdinaryHostToken  the host's own token as an ordinary program's:
//                            Limited (UAC on) or Default (UAC off), not
//                            elevated, medium integrity. Every test whose
//                            per-user values must count takes this one line.
//   OrdinaryHostTokenInChildren  the same for the programs RunChain starts
//                            while it lives (the doctor makes the decision in
//                            its own process)
//   PuppetShell              the interactive user's shell: the puppet running
//                            as explorer.exe, so the library has one to find
//   ScopedHostAboveShell     the host's own token, not the full half of a
//                            split logon, reports a higher integrity level
//                            than the shell (a host that only the shell
//                            comparison can tell apart)
//   ScopedOtherAccount       EqualSid answers FALSE: the shell's user is not
//                            the host's (a host running as another account)
//   ScopedInteractiveHive    RegOpenCurrentUser opens a key of the test's
//                            choosing, which the registry sandbox cannot
//                            redirect otherwise
//
// Each keeps its state in its hooks' lambdas. The token scopes may nest; the
// one made last decides while it lives.
#pragma once

#include <windows.h>

#include <memory>
#include <set>

#include "support/child_process.h"
#include "support/import_hook.h"
#include "support/paths.h"

namespace lumora::test {

class PuppetShell {
 public:
  PuppetShell();
  bool started() const { return started_; }
  DWORD pid() const { return child_.pid(); }

 private:
  ScratchDir folder_{L"shell"};
  ChildProcess child_;
  bool started_ = false;
};

// What the host's own token is made to answer.
struct PresentedHostToken {
  TOKEN_ELEVATION_TYPE elevation_type = TokenElevationTypeLimited;
  bool elevated = false;
  DWORD integrity = SECURITY_MANDATORY_MEDIUM_RID;
  bool integrity_query_fails = false;  // TokenIntegrityLevel fails with ERROR_ACCESS_DENIED
};

// The host's own tokens (those the module opens on its own process) answer
// `presented` for TokenElevationType, TokenElevation and TokenIntegrityLevel;
// every other token answers what it really is.
class ScopedHostToken {
 public:
  ScopedHostToken(HMODULE module, const PresentedHostToken& presented);
  ScopedHostToken(const ScopedHostToken&) = delete;
  ScopedHostToken& operator=(const ScopedHostToken&) = delete;

  bool installed() const { return open_.installed() && query_.installed(); }
  int host_queries() const { return host_queries_; }  // integrity queries of the host's token answered so far

 private:
  BOOL Present(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length, PDWORD returned);

  // Before the hooks: a hook may be called as soon as it is in.
  const PresentedHostToken presented_;
  std::set<HANDLE> host_tokens_;  // the host's own tokens the module opened
  int host_queries_ = 0;
  ScopedImportHook<&::OpenProcessToken> open_;
  ScopedImportHook<&::GetTokenInformation> query_;
};

class ScopedOrdinaryHostToken : public ScopedHostToken {
 public:
  explicit ScopedOrdinaryHostToken(HMODULE module = ThisModule(),
                                   TOKEN_ELEVATION_TYPE type = TokenElevationTypeLimited);
};

// While it lives, every chain RunChain starts loads ordinary_host_token.dll
// before its first instruction, and that DLL presents the ordinary token in
// the started program's own module.
class OrdinaryHostTokenInChildren {
 public:
  OrdinaryHostTokenInChildren();
  ~OrdinaryHostTokenInChildren();
  OrdinaryHostTokenInChildren(const OrdinaryHostTokenInChildren&) = delete;
  OrdinaryHostTokenInChildren& operator=(const OrdinaryHostTokenInChildren&) = delete;
};

// For RunChain, on a child created suspended: loads the DLL above into it
// when an OrdinaryHostTokenInChildren lives; true when nothing was asked or
// the load succeeded.
bool PrepareChildHostToken(HANDLE process);

class ScopedHostAboveShell : public ScopedHostToken {
 public:
  // The host's TokenIntegrityLevel answers `level` (a SECURITY_MANDATORY_*_RID),
  // its elevation type Default, elevated when `level` is above medium; the
  // shell's answers what it really is. With `fail`, the host's integrity
  // query fails with ERROR_ACCESS_DENIED instead.
  explicit ScopedHostAboveShell(HMODULE module = ThisModule(), DWORD level = SECURITY_MANDATORY_SYSTEM_RID,
                                bool fail = false);
};

class ScopedOtherAccount {
 public:
  explicit ScopedOtherAccount(HMODULE module = ThisModule());
  bool installed() const { return hook_.installed(); }

 private:
  ScopedImportHook<&::EqualSid> hook_;
};

class ScopedInteractiveHive {
 public:
  // `key` stays the caller's; each open hands out a new handle to it.
  explicit ScopedInteractiveHive(HKEY key, HMODULE module = ThisModule());
  ScopedInteractiveHive(const ScopedInteractiveHive&) = delete;
  ScopedInteractiveHive& operator=(const ScopedInteractiveHive&) = delete;

  bool installed() const { return hook_.installed(); }
  int opens() const { return opens_; }
  HKEY last_opened() const { return last_opened_; }  // weak: the handle the library now holds

 private:
  HKEY key_;  // weak
  HKEY last_opened_ = nullptr;
  int opens_ = 0;
  ScopedImportHook<&::RegOpenCurrentUser> hook_;
};

}  // namespace lumora::test
