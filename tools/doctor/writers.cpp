/*
 * Decides whether code in a folder may be loaded, by reading access lists and looking for accounts
 * with write rights that are not administrative. WhyNotToRun asks NonAdministrativeWriters about
 * the folder and then the file, and turns the first obstacle into a sentence. Each entry that
 * grants writing is tested by IsAdministrativeSid, and AccountName puts a readable name to those
 * that fail. An account that cannot be shown to be administrative is reported as a writer.
 */
#include <windows.h>

#include "doctor/writers.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/scoped_resource.h"
#include "doctor/finding.h"

namespace lumora::doctor {

namespace {

// Well-known accounts that may write an installation folder.
bool IsAdministrativeSid(PSID sid) {
  for (const wchar_t* text :
       {L"S-1-5-18", L"S-1-5-32-544", L"S-1-3-0", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    // A string that does not convert is passed over, so it cannot match and the remaining ones are
    // still tried.
    if (!::ConvertStringSidToSidW(text, &known)) continue;
    const ScopedLocalMemory owned(known);
    if (::EqualSid(sid, known)) return true;
  }
  // The doctor's own account counts as one when it is an administrator: a
  // folder its installer made is written by that account.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const ScopedHandle token(raw);
  BYTE buffer[256] = {};
  DWORD size = 0;
  // The membership question below concerns this program's own token, so it can only answer for
  // this very account; any other SID ends here as not administrative.
  if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size) ||
      !::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid)) {
    return false;
  }
  PSID administrators = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators)) return false;
  const ScopedLocalMemory owned(administrators);
  BOOL member = FALSE;
  // A null token means the caller's own. Only an enabled membership counts, so an administrator
  // running without elevation is not accepted, and that account is then listed as a writer.
  return ::CheckTokenMembership(nullptr, administrators, &member) && member;
}

std::wstring AccountName(PSID sid) {
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  // Lookup fails for deleted accounts or an unreachable domain; the SID's text form then stands in
  // for the name, so the writer is still reported.
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return domain[0] != 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"an unknown account";
  const ScopedLocalMemory owned(text);
  return text;
}

}  // namespace

std::vector<std::wstring> NonAdministrativeWriters(const std::wstring& path, DWORD& error) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &raw);
  if (error != ERROR_SUCCESS) return {};
  const ScopedLocalMemory descriptor(raw);
  // A null list grants everyone full access, unlike a list with no entries, which grants nothing
  // and gives an empty result below.
  if (dacl == nullptr) return {L"Everyone (it has no access list)"};
  constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  std::vector<std::wstring> writers;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to children and not to this object. Deny entries are not
    // subtracted, so an account that is both allowed and denied is still named.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry, starting at this field, so the pointer is valid only while
    // the descriptor is held.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWrites) != 0 && !IsAdministrativeSid(sid)) writers.push_back(AccountName(sid));
  }
  return writers;
}

std::wstring WhyNotToRun(const std::wstring& folder, const std::wstring& file) {
  for (const std::wstring& path : {folder, file}) {
    if (path == file && ::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    DWORD error = ERROR_SUCCESS;
    const std::vector<std::wstring> writers = NonAdministrativeWriters(path, error);
    // An unreadable list counts as a reason not to run, since an empty writer list would otherwise
    // look like approval.
    if (error != ERROR_SUCCESS)
      return L"the access list of " + path + L" cannot be read (" + Win32ErrorText(error) + L")";
    if (!writers.empty()) {
      std::wstring names;
      for (const std::wstring& writer : writers) names += (names.empty() ? L"" : L", ") + writer;
      return path + L" can be written by " + names;
    }
  }
  return {};
}

}  // namespace lumora::doctor
