#include <windows.h>

#include "doctor/writers.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "common/scoped_resource.h"
#include "doctor/finding.h"

namespace lumora::doctor {

namespace {

// Anything that changes the object or who may: its data or entries, its
// attributes, its name, its access list, its owner.
constexpr ACCESS_MASK kChangesIt = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                   FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                   MAXIMUM_ALLOWED;
// What lets the writer of a parent folder put another folder in the place of
// the one below it: rename it (or itself) away, or give itself those rights.
// Adding a folder of one's own (as every user may at C:\) does not.
constexpr ACCESS_MASK kReplacesAChild =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

// SYSTEM, Administrators and TrustedInstaller: whoever holds one of them
// may do anything on the machine already. Nobody else, the doctor's own
// account included: every unelevated program of that user holds its SID.
bool IsAdministrativeSid(PSID sid) {
  for (const wchar_t* text :
       {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    if (!::ConvertStringSidToSidW(text, &known)) continue;
    const ScopedLocalMemory owned(known);
    if (::EqualSid(sid, known)) return true;
  }
  return false;
}

// CREATOR OWNER and CREATOR GROUP in an entry that applies to the object
// itself match no token: they stand for someone only in what is inherited.
bool NamesNobody(PSID sid) {
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
  return authority != nullptr && std::equal(authority->Value, authority->Value + 6, creator.Value) &&
         *::GetSidSubAuthorityCount(sid) == 1 &&
         (*::GetSidSubAuthority(sid, 0) == SECURITY_CREATOR_OWNER_RID ||
          *::GetSidSubAuthority(sid, 0) == SECURITY_CREATOR_GROUP_RID);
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

// The SID of an entry that allows, and its mask; false for every other
// kind of entry (deny, audit, label). The callback kinds carry a condition
// after the SID; the object kinds carry one or two GUIDs before it, as
// their flags say. An allowing kind this reader does not know is reported
// by the caller rather than passed over.
bool AllowedEntry(const ACE_HEADER* header, PSID& sid, ACCESS_MASK& mask, bool& unknown) {
  unknown = false;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      sid = const_cast<DWORD*>(&ace->SidStart);
      mask = ace->Mask;
      return true;
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      const BYTE* at = reinterpret_cast<const BYTE*>(&ace->ObjectType);
      if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
      sid = const_cast<BYTE*>(at);
      mask = ace->Mask;
      return true;
    }
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      unknown = true;
      return true;
    default:
      return false;
  }
}

void Add(std::vector<std::wstring>& writers, const std::wstring& writer) {
  if (std::find(writers.begin(), writers.end(), writer) == writers.end()) writers.push_back(writer);
}

// Who the owner and the access list of `path` let do anything in `mask`,
// each name followed by `through`.
DWORD WritersOf(const std::wstring& path, ACCESS_MASK mask, const std::wstring& through,
                std::vector<std::wstring>& writers) {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) return error;
  const ScopedLocalMemory descriptor(raw);
  // The owner may always rewrite the list.
  if (owner != nullptr && !IsAdministrativeSid(owner)) Add(writers, AccountName(owner) + L" (its owner)" + through);
  if (dacl == nullptr) {
    Add(writers, L"Everyone (it has no access list)" + through);
    return ERROR_SUCCESS;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // An inherit-only entry is for what is made inside, not for this.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    PSID sid = nullptr;
    ACCESS_MASK granted = 0;
    bool unknown = false;
    if (!AllowedEntry(header, sid, granted, unknown)) continue;
    if (unknown) {
      Add(writers, L"whoever an allow entry of type " + std::to_wstring(header->AceType) + L" names" + through);
    } else if ((granted & mask) != 0 && !IsAdministrativeSid(sid) && !NamesNobody(sid)) {
      Add(writers, AccountName(sid) + through);
    }
  }
  return ERROR_SUCCESS;
}

// "C:\a\b" -> "C:\a", "C:\a" -> "C:\", "\\server\share\a" -> "\\server\share\";
// empty at a root and for a path without one.
std::wstring ParentOf(const std::wstring& path) {
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'\\') trimmed.pop_back();
  size_t root_end = 0;  // just after the root's backslash
  if (trimmed.size() >= 2 && trimmed[1] == L':') {
    root_end = 3;
  } else if (trimmed.compare(0, 2, L"\\\\") == 0) {
    const size_t server = trimmed.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? server : trimmed.find(L'\\', server + 1);
    if (share == std::wstring::npos) return {};
    root_end = share + 1;
  } else {
    return {};
  }
  if (trimmed.size() <= root_end) return {};
  const size_t slash = trimmed.rfind(L'\\');
  return slash < root_end ? trimmed.substr(0, root_end) : trimmed.substr(0, slash);
}

}  // namespace

std::vector<std::wstring> NonAdministrativeWriters(const std::wstring& path, DWORD& error) {
  std::vector<std::wstring> writers;
  error = WritersOf(path, kChangesIt, L"", writers);
  if (error != ERROR_SUCCESS) return {};
  // Whoever may replace a parent folder may put another folder in the place
  // of this one between a check and a load. The nearest such parent is named.
  for (std::wstring parent = ParentOf(path); !parent.empty() && writers.empty(); parent = ParentOf(parent)) {
    error = WritersOf(parent, kReplacesAChild, L" (through the parent folder " + parent + L")", writers);
    if (error != ERROR_SUCCESS) return {};
  }
  return writers;
}

std::wstring WhyNotToRun(const std::wstring& folder, const std::wstring& file) {
  for (const std::wstring& path : {folder, file}) {
    if (path == file && ::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    DWORD error = ERROR_SUCCESS;
    std::vector<std::wstring> writers;
    if (path == folder) {
      writers = NonAdministrativeWriters(path, error);
    } else {
      error = WritersOf(path, kChangesIt, L"", writers);
    }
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
