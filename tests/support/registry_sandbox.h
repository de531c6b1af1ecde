// Registry isolation: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this
// process are redirected (host_play/registry_redirect.h) to throwaway keys,
// deleted when the sandbox goes away. No test touches real settings.
//
// RegOpenCurrentUser is not redirected by this (it opens the prefix's real
// user hive); tests of the interactive user's hive use a private subkey of
// that hive through UserHiveSandbox instead.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"
#include "host_play/registry_redirect.h"

namespace lumora::test {

// Two throwaway keys under the real HKEY_CURRENT_USER, "<root>\\HKCU" and
// "<root>\\HKLM", deleted with everything below them when the object goes
// away. A helper program takes them as its HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE through Switch() (--registry=<root>).
class ProbeHives {
 public:
  ProbeHives();
  ~ProbeHives();
  ProbeHives(const ProbeHives&) = delete;
  ProbeHives& operator=(const ProbeHives&) = delete;

  bool ok() const { return user_ && machine_; }
  HKEY user() const { return user_.get(); }
  HKEY machine() const { return machine_.get(); }
  const std::wstring& root() const { return root_; }  // under the real HKEY_CURRENT_USER
  std::wstring Switch() const { return host_play::RegistrySwitch(root_); }

 private:
  std::wstring root_;
  ScopedRegKey user_;
  ScopedRegKey machine_;
};

class RegistrySandbox {
 public:
  RegistrySandbox() = default;
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  bool ok() const { return hives_.ok() && redirect_.ok(); }
  HKEY user() const { return redirect_.user(); }        // what HKEY_CURRENT_USER now means
  HKEY machine() const { return redirect_.machine(); }  // what HKEY_LOCAL_MACHINE now means
  // The key under the real HKEY_CURRENT_USER that holds both, as its "HKCU"
  // and "HKLM" subkeys: another process can be pointed at it.
  const std::wstring& root() const { return hives_.root(); }

 private:
  ProbeHives hives_;
  // Made after the hives and ended before them, so that their deletion
  // takes the real keys.
  host_play::RegistryRedirect redirect_{hives_.root()};
};

// Writers for test fixtures; `root` is any open key (the sandbox's, or a
// predefined one while the sandbox is in place). Each returns the Win32 status.
LONG SetString(HKEY root, const std::wstring& sub_key, const std::wstring& name, const std::wstring& value,
               DWORD type = REG_SZ);
LONG SetRaw(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD type, const void* data, DWORD size);
LONG SetDword(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD value);
LONG DeleteTree(HKEY root, const std::wstring& sub_key);

}  // namespace lumora::test
