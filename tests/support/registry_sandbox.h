// Registry isolation: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this
// process are redirected (RegOverridePredefKey) to throwaway keys, deleted
// when the sandbox goes away. No test touches real settings.
//
// RegOpenCurrentUser is not redirected by this (it opens the prefix's real
// user hive); tests of the interactive user's hive use a private subkey of
// that hive through UserHiveSandbox instead.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::test {

class RegistrySandbox {
 public:
  RegistrySandbox();
  ~RegistrySandbox();
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  bool ok() const { return user_ != nullptr && machine_ != nullptr; }
  HKEY user() const { return user_; }        // what HKEY_CURRENT_USER now means
  HKEY machine() const { return machine_; }  // what HKEY_LOCAL_MACHINE now means
  // The key under the real HKEY_CURRENT_USER that holds both, as its "HKCU"
  // and "HKLM" subkeys: another process can be pointed at it.
  const std::wstring& root() const { return root_; }

 private:
  std::wstring root_;  // under the real HKEY_CURRENT_USER
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
};

// Writers for test fixtures; `root` is any open key (the sandbox's, or a
// predefined one while the sandbox is in place). Each returns the Win32 status.
LONG SetString(HKEY root, const std::wstring& sub_key, const std::wstring& name, const std::wstring& value,
               DWORD type = REG_SZ);
LONG SetRaw(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD type, const void* data,
            DWORD size);
LONG SetDword(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD value);
LONG DeleteTree(HKEY root, const std::wstring& sub_key);

}  // namespace lumora::test
