#include "support/registry_sandbox.h"

#include <atomic>

namespace lumora::test {

namespace {

HKEY CreateKey(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace

RegistrySandbox::RegistrySandbox() {
  static std::atomic<unsigned> counter{0};
  root_ = L"Software\\LumoraTests\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(counter++);
  user_ = CreateKey(HKEY_CURRENT_USER, root_ + L"\\HKCU");
  machine_ = CreateKey(HKEY_CURRENT_USER, root_ + L"\\HKLM");
  if (user_) ::RegOverridePredefKey(HKEY_CURRENT_USER, user_);
  if (machine_) ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_);
}

RegistrySandbox::~RegistrySandbox() {
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (user_) ::RegCloseKey(user_);
  if (machine_) ::RegCloseKey(machine_);
  DeleteTree(HKEY_CURRENT_USER, root_);
}

LONG SetRaw(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD type, const void* data,
            DWORD size) {
  HKEY key = CreateKey(root, sub_key);
  if (key == nullptr) return ERROR_CANTOPEN;
  LONG status = ::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(key);
  return status;
}

LONG SetString(HKEY root, const std::wstring& sub_key, const std::wstring& name, const std::wstring& value,
               DWORD type) {
  return SetRaw(root, sub_key, name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG SetDword(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD value) {
  return SetRaw(root, sub_key, name, REG_DWORD, &value, sizeof(value));
}

LONG DeleteTree(HKEY root, const std::wstring& sub_key) { return ::RegDeleteTreeW(root, sub_key.c_str()); }

}  // namespace lumora::test
