// The token the doctor's worker runs with: no more rights than the user's
// unelevated programs have, whatever the doctor itself was started with.
// Whatever the worker loads (the module, the dbghelp.dll it chooses, the
// reporter it starts) could have been put there by that user; with this
// token it gains nothing the user did not have.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"

namespace lumora::doctor {

enum class WorkerTokenKind {
  kOwn,         // the doctor is not elevated and not a service account: its own token serves
  kLinked,      // the filtered token of the administrator's split token, as a primary token
  kRestricted,  // the doctor's own token, Administrators deny-only, no privileges, Medium integrity
};

struct WorkerToken {
  WorkerTokenKind kind = WorkerTokenKind::kOwn;
  ScopedHandle token;    // null for kOwn, and when `problem` is set
  std::wstring problem;  // why no token could be made; the worker is then not started
};

// SYSTEM (and the other service accounts) and an administrator without a
// split token get the restricted token; an elevated administrator with one
// gets the filtered token, or the restricted one where the system hands out
// the filtered token for identification only (a caller without the TCB
// privilege).
WorkerToken MakeWorkerToken();

// "the user's own token", "the filtered token of the user's split token", ...
std::wstring DescribeWorkerToken(WorkerTokenKind kind);

}  // namespace lumora::doctor
