// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process redirected
// (RegOverridePredefKey) to two subkeys of the real HKEY_CURRENT_USER:
// "<root>\HKCU" and "<root>\HKLM". One layout for a test's registry
// sandbox, for the programs a test starts (the switch below) and for the
// doctor reading a customer's exported settings.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"

namespace lumora::host_play {

// The switch a helper program takes its redirect from: --registry=<root>.
inline constexpr wchar_t kRegistrySwitch[] = L"--registry=";
inline std::wstring RegistrySwitch(const std::wstring& root) { return kRegistrySwitch + root; }

// The two subkeys of `root` that stand for the two hives.
inline std::wstring UserHiveKey(const std::wstring& root) { return root + L"\\HKCU"; }
inline std::wstring MachineHiveKey(const std::wstring& root) { return root + L"\\HKLM"; }

class RegistryRedirect {
 public:
  enum class Open { kCreate, kExistingReadOnly };

  // Opens both subkeys of `root` (created when missing, or only read when
  // they must already be there) before either predefined key is pointed at
  // them, so that both names mean subkeys of the real HKEY_CURRENT_USER.
  // Nothing is redirected when either cannot be opened: ok() is false and
  // error() the failing status.
  explicit RegistryRedirect(const std::wstring& root, Open open = Open::kCreate);
  ~RegistryRedirect();  // the predefined keys mean the real hives again
  RegistryRedirect(const RegistryRedirect&) = delete;
  RegistryRedirect& operator=(const RegistryRedirect&) = delete;

  bool ok() const { return redirected_; }
  LONG error() const { return error_; }
  HKEY user() const { return user_.get(); }        // what HKEY_CURRENT_USER now means
  HKEY machine() const { return machine_.get(); }  // what HKEY_LOCAL_MACHINE now means

 private:
  ScopedRegKey user_;
  ScopedRegKey machine_;
  bool redirected_ = false;
  LONG error_ = ERROR_SUCCESS;
};

}  // namespace lumora::host_play
