/*
 * Creates a pair of throwaway registry keys per object and removes them with it, and writes
 * fixture values. The string and DWORD writers go through SetRaw, which shares CreateKey with the
 * constructor.
 */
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

ProbeHives::ProbeHives() {
  static std::atomic<unsigned> counter{0};
  // Process id plus counter keeps roots distinct: in process 1234 the second object gets "1234-1".
  root_ = L"Software\\LumoraTests\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  user_.reset(CreateKey(HKEY_CURRENT_USER, host_play::UserHiveKey(root_)));
  machine_.reset(CreateKey(HKEY_CURRENT_USER, host_play::MachineHiveKey(root_)));
}

ProbeHives::~ProbeHives() {
  // Both handles close first, because Windows keeps a deleted key until its last handle is closed.
  user_.reset();
  machine_.reset();
  DeleteTree(HKEY_CURRENT_USER, root_);
}

LONG SetRaw(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD type, const void* data,
            DWORD size) {
  // Creates a missing sub_key, so callers need not prepare it.
  const ScopedRegKey key(CreateKey(root, sub_key));
  if (!key) return ERROR_CANTOPEN;
  return ::RegSetValueExW(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
}

LONG SetString(HKEY root, const std::wstring& sub_key, const std::wstring& name, const std::wstring& value,
               DWORD type) {
  // The size is in bytes and counts the terminating null: "ab" gives 6.
  return SetRaw(root, sub_key, name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG SetDword(HKEY root, const std::wstring& sub_key, const std::wstring& name, DWORD value) {
  return SetRaw(root, sub_key, name, REG_DWORD, &value, sizeof(value));
}

LONG DeleteTree(HKEY root, const std::wstring& sub_key) { return ::RegDeleteTreeW(root, sub_key.c_str()); }

}  // namespace lumora::test
