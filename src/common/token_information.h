// What a token says of its user and its integrity level.
#pragma once

#include <windows.h>

namespace lumora {

// The RID of the token's mandatory integrity label (a SECURITY_MANDATORY_*_RID);
// false, `level` untouched, when it cannot be read.
bool ReadIntegrityLevel(HANDLE token, DWORD& level) noexcept;

// The token's user, held in a block of its own: no allocation.
class TokenUserSid {
 public:
  // Empty (sid() null) when the token's user cannot be read or is no valid SID.
  explicit TokenUserSid(HANDLE token) noexcept;
  // A copy would point into the original's block.
  TokenUserSid(const TokenUserSid&) = delete;
  TokenUserSid& operator=(const TokenUserSid&) = delete;
  PSID sid() const noexcept { return sid_; }

 private:
  alignas(TOKEN_USER) BYTE block_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  PSID sid_ = nullptr;  // weak: inside block_
};

}  // namespace lumora
