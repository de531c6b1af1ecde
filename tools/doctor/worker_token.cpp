/*
 * Chooses the token a worker is started with, so that an elevated doctor need not pass on its own
 * rights. MakeWorkerToken inspects the process's token and takes one of three ways: its own token
 * when that is neither elevated nor a service account's, the linked token of a split administrator
 * token, or else a restricted copy. A failure is carried in `problem` with no token beside it, so
 * callers test that before they start anything.
 */
#include <windows.h>

#include "doctor/worker_token.h"

#include <sddl.h>

#include "common/token_information.h"
#include "doctor/finding.h"

namespace lumora::doctor {

namespace {

// True leads to the restricted token, the stricter way. A well-known SID that cannot be made is
// passed over and the others are still compared.
bool IsServiceAccount(HANDLE token) {
  const TokenUserSid owner(token);
  const PSID user = owner.sid();
  if (user == nullptr) return true;  // unknown: assume the worst
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    BYTE known[SECURITY_MAX_SID_SIZE] = {};
    DWORD known_size = sizeof(known);
    if (::CreateWellKnownSid(type, nullptr, known, &known_size) && ::EqualSid(user, known)) return true;
  }
  return false;
}

// The linked token as a primary token; null where the system gave it for
// identification only.
ScopedHandle LinkedPrimaryToken(HANDLE own) {
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = 0;
  if (!::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked), &size)) return {};
  // The query hands out a new handle that the caller has to close; the duplicate below does not
  // depend on it.
  const ScopedHandle held(linked.LinkedToken);
  HANDLE primary = nullptr;
  // Starting a process takes a primary token. A linked token given at identification level cannot
  // be raised to impersonation, so the call fails and MakeWorkerToken falls back to the restricted
  // token.
  if (!::DuplicateTokenEx(
          held.get(),
          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID, nullptr,
          SecurityImpersonation, TokenPrimary, &primary))
    return {};
  return ScopedHandle(primary);
}

// The token is moved into the result only after the last step, so a failure returns `problem`
// alone and never a token that is restricted halfway.
WorkerToken RestrictedToken(HANDLE own) {
  WorkerToken result;
  result.kind = WorkerTokenKind::kRestricted;
  BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD administrators_size = sizeof(administrators);
  BYTE medium[SECURITY_MAX_SID_SIZE] = {};
  DWORD medium_size = sizeof(medium);
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administrators_size) ||
      !::CreateWellKnownSid(WinMediumLabelSid, nullptr, medium, &medium_size)) {
    result.problem = L"the well-known SIDs could not be made: " + Win32ErrorText(::GetLastError());
    return result;
  }
  // A deny-only group still matches entries that deny access but no longer any that allow it;
  // taking the group out altogether would lose the denials.
  SID_AND_ATTRIBUTES deny_only = {administrators, 0};
  HANDLE restricted = nullptr;
  // DISABLE_MAX_PRIVILEGE takes away every privilege except SeChangeNotifyPrivilege.
  if (!::CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &deny_only, 0, nullptr, 0, nullptr, &restricted)) {
    result.problem = L"CreateRestrictedToken failed: " + Win32ErrorText(::GetLastError());
    return result;
  }
  ScopedHandle token(restricted);
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Sid = medium;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!::SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                             static_cast<DWORD>(sizeof(label) + ::GetLengthSid(medium)))) {
    result.problem =
        L"the restricted token's integrity level could not be set to Medium: " + Win32ErrorText(::GetLastError());
    return result;
  }
  result.token = std::move(token);
  return result;
}

}  // namespace

WorkerToken MakeWorkerToken() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &raw)) {
    WorkerToken failed;
    failed.problem = L"this process's own token cannot be opened: " + Win32ErrorText(::GetLastError());
    return failed;
  }
  const ScopedHandle own(raw);
  TOKEN_ELEVATION elevation = {};
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  // A token that cannot say is taken as elevated: the worker then has less.
  const bool elevated = !::GetTokenInformation(own.get(), TokenElevation, &elevation, sizeof(elevation), &size) ||
                        elevation.TokenIsElevated != 0;
  const bool service = IsServiceAccount(own.get());
  if (!elevated && !service) return {};
  // Only a split token has the Full type. An elevated administrator without one, as with UAC off,
  // has the Default type and goes on to the restricted token, as does a type that cannot be read.
  if (!service && ::GetTokenInformation(own.get(), TokenElevationType, &type, sizeof(type), &size) &&
      type == TokenElevationTypeFull) {
    WorkerToken linked;
    linked.kind = WorkerTokenKind::kLinked;
    linked.token = LinkedPrimaryToken(own.get());
    // Having no linked token is not an error here: the attempt is dropped and the restricted token
    // is tried.
    if (linked.token) return linked;
  }
  return RestrictedToken(own.get());
}

std::wstring DescribeWorkerToken(WorkerTokenKind kind) {
  switch (kind) {
    case WorkerTokenKind::kLinked:
      return L"the filtered token of this administrator's split token";
    case WorkerTokenKind::kRestricted:
      return L"a restricted token (Administrators deny-only, no privileges, Medium integrity)";
    case WorkerTokenKind::kOwn:
      break;
  }
  return L"the doctor's own unelevated token";
}

}  // namespace lumora::doctor
