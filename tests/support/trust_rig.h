// How a host with more rights than its user's desktop looks to the library,
// for tests of what per-user settings may choose. Wine runs every process as
// one user at one integrity level (High), so the two situations Windows
// produces for real are made here by single interceptions of the calls that
// would answer so, in one module (the test program by default, or a loaded
// copy of lumorawer.dll):
//
//   PuppetShell           the interactive user's shell: the puppet running
//                         as explorer.exe, so the library has one to find
//   ScopedHostAboveShell  the host's own token reports a higher integrity
//                         level than it has (an elevated host beside a
//                         medium desktop)
//   ScopedOtherAccount    EqualSid answers FALSE: the shell's user is not the
//                         host's (a host running as another account)
//   ScopedInteractiveHive RegOpenCurrentUser opens a key of the test's
//                         choosing, which the registry sandbox cannot
//                         redirect otherwise
//
// Each keeps its state in statics: one of each kind at a time.
#pragma once

#include <windows.h>

#include <memory>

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

// A hook of `function` in whichever of advapi32 and kernel32 `module`
// imports it from (the import libraries differ for some token functions).
class TokenImportHook {
 public:
  template <typename Function>
  TokenImportHook(HMODULE module, const char* function, Function* replacement)
      : advapi_(module, "advapi32.dll", function, replacement),
        kernel_(module, "kernel32.dll", function, replacement) {}
  bool installed() const { return advapi_.installed() || kernel_.installed(); }
  template <typename Function>
  Function* original() const {
    return advapi_.installed() ? advapi_.original<Function>() : kernel_.original<Function>();
  }

 private:
  ScopedImportHook advapi_;
  ScopedImportHook kernel_;
};

class ScopedHostAboveShell {
 public:
  // The host's TokenIntegrityLevel answers `level` (a SECURITY_MANDATORY_*_RID);
  // the shell's answers what it really is. With `fail`, the host's query
  // fails with ERROR_ACCESS_DENIED instead.
  explicit ScopedHostAboveShell(HMODULE module = ThisModule(), DWORD level = SECURITY_MANDATORY_SYSTEM_RID,
                                bool fail = false);
  ~ScopedHostAboveShell();
  ScopedHostAboveShell(const ScopedHostAboveShell&) = delete;
  ScopedHostAboveShell& operator=(const ScopedHostAboveShell&) = delete;

  bool installed() const { return open_.installed() && query_.installed(); }
  int host_queries() const;  // integrity queries of the host's token answered so far

 private:
  TokenImportHook open_;
  TokenImportHook query_;
};

class ScopedOtherAccount {
 public:
  explicit ScopedOtherAccount(HMODULE module = ThisModule());
  bool installed() const { return hook_.installed(); }

 private:
  TokenImportHook hook_;
};

class ScopedInteractiveHive {
 public:
  // `key` stays the caller's; each open hands out a new handle to it.
  explicit ScopedInteractiveHive(HKEY key, HMODULE module = ThisModule());
  ~ScopedInteractiveHive();
  ScopedInteractiveHive(const ScopedInteractiveHive&) = delete;
  ScopedInteractiveHive& operator=(const ScopedInteractiveHive&) = delete;

  bool installed() const { return hook_.installed(); }
  int opens() const;
  HKEY last_opened() const;  // weak: the handle the library now holds

 private:
  ScopedImportHook hook_;
};

}  // namespace lumora::test
