#include <windows.h>

#include "common/token_information.h"

namespace lumora {

bool ReadIntegrityLevel(HANDLE token, DWORD& level) noexcept {
  // The buffer holds the label and any SID, so one call does.
  alignas(TOKEN_MANDATORY_LABEL) BYTE buffer[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof(buffer), &size)) return false;
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  level = *::GetSidSubAuthority(sid, count - 1u);
  return true;
}

TokenUserSid::TokenUserSid(HANDLE token) noexcept {
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, block_, sizeof(block_), &size)) return;
  const PSID read = reinterpret_cast<const TOKEN_USER*>(block_)->User.Sid;
  if (read != nullptr && ::IsValidSid(read)) sid_ = read;
}

}  // namespace lumora
