#include <windows.h>

#include "host_play/registry_redirect.h"

namespace lumora::host_play {

namespace {

LONG OpenHive(const std::wstring& path, RegistryRedirect::Open open, ScopedRegKey& key) {
  HKEY opened = nullptr;
  const LONG status =
      open == RegistryRedirect::Open::kCreate
          ? ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr)
          : ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &opened);
  if (status == ERROR_SUCCESS) key.reset(opened);
  return status;
}

}  // namespace

RegistryRedirect::RegistryRedirect(const std::wstring& root, Open open) {
  error_ = OpenHive(UserHiveKey(root), open, user_);
  if (error_ == ERROR_SUCCESS) error_ = OpenHive(MachineHiveKey(root), open, machine_);
  if (error_ != ERROR_SUCCESS) return;
  error_ = ::RegOverridePredefKey(HKEY_CURRENT_USER, user_.get());
  if (error_ == ERROR_SUCCESS) error_ = ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.get());
  redirected_ = error_ == ERROR_SUCCESS;
  if (!redirected_) ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
}

RegistryRedirect::~RegistryRedirect() {
  if (!redirected_) return;
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
}

}  // namespace lumora::host_play
