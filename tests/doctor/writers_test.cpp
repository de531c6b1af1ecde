// Who may write a folder, judged from its owner and access list: a table of
// lists written in SDDL and handed to the doctor in place of the file
// system's (under Wine a file's list is its Unix mode, so no other list can
// be made for real). Each row is one way someone who is not an
// administrator may change what the doctor would load, or one that is not.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "common/token_information.h"
#include "doctor/writers.h"
#include "host_play/output_line.h"
#include "support/import_hook.h"

namespace lumora::test {
namespace {

// The name the system gives the SID written as `text` ("BU", "S-1-5-...").
std::wstring NameOf(const std::wstring& text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(text.c_str(), &sid)) return L"<no SID " + text + L">";
  const ScopedLocalMemory owned(sid);
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return text;
  return domain[0] != 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
}

std::wstring OwnSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const ScopedHandle token(raw);
  const TokenUserSid user(token.get());
  wchar_t* text = nullptr;
  if (user.sid() == nullptr || !::ConvertSidToStringSidW(user.sid(), &text)) return {};
  const ScopedLocalMemory owned(text);
  return text;
}

constexpr wchar_t kFolder[] = L"C:\\Suite\\lumora6";
constexpr wchar_t kAdministratorsOnly[] = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

TEST(DoctorWriters, EveryoneWhoMayChangeAFolderIsNamedAndNobodyElse) {
  const std::wstring me = OwnSid();
  ASSERT_FALSE(me.empty());
  const std::wstring trusted_installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const struct {
    const char* name;
    std::map<std::wstring, std::wstring> lists;  // path -> SDDL; the rest are kAdministratorsOnly
    BYTE retype = 0;                             // the folder's last entry's type, rewritten
    std::vector<std::wstring> writers;
  } cases[] = {
      {"administrators, SYSTEM and TrustedInstaller only",
       {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + trusted_installer + L")(A;;0x1200a9;;;WD)"}},
       0,
       {}},
      {"the doctor's own account", {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;" + me + L")"}}, 0, {NameOf(me)}},
      {"an owner that is not an administrator",
       {{kFolder, L"O:BUD:(A;;FA;;;SY)"}},
       0,
       {NameOf(L"BU") + L" (its owner)"}},
      {"a conditional (callback) entry",
       {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BU)"}},
       ACCESS_ALLOWED_CALLBACK_ACE_TYPE,
       {NameOf(L"BU")}},
      {"an inherit-only entry applies to what is made inside",
       {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)"}},
       0,
       {}},
      {"WRITE_DAC only", {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;WD;;;BU)"}}, 0, {NameOf(L"BU")}},
      {"WRITE_OWNER only", {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;WO;;;AU)"}}, 0, {NameOf(L"AU")}},
      {"reading only", {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;FR;;;BU)"}}, 0, {}},
      {"a deny entry grants nothing", {{kFolder, L"O:BAD:(A;;FA;;;SY)(D;;FA;;;BU)"}}, 0, {}},
      {"CREATOR OWNER on the folder itself names nobody", {{kFolder, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;CO)"}}, 0, {}},
      {"a null access list", {{kFolder, L"O:BA"}}, 0, {L"Everyone (it has no access list)"}},
      {"a parent that lets users rename what is in it",
       {{L"C:\\Suite", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BU)"}},
       0,
       {NameOf(L"BU") + L" (through the parent folder C:\\Suite)"}},
      {"the root letting users delete its children",
       {{L"C:\\", L"O:BAD:(A;;FA;;;SY)(A;;0x40;;;BU)"}},
       0,
       {NameOf(L"BU") + L" (through the parent folder C:\\)"}},
      {"the root letting users add folders of their own (as C:\\ does)",
       {{L"C:\\", L"O:BAD:(A;;FA;;;SY)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)"}},
       0,
       {}},
      {"the folder's own writer is named before a parent's",
       {{kFolder, L"O:BAD:(A;;FA;;;BU)"}, {L"C:\\Suite", L"O:BAD:(A;;FA;;;AU)"}},
       0,
       {NameOf(L"BU")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> asked;
    ScopedImportHook<&::GetNamedSecurityInfoW> read(
        ThisModule(),
        [&](LPCWSTR path, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
            PSECURITY_DESCRIPTOR* descriptor) -> DWORD {
          asked.push_back(path);
          const auto found = c.lists.find(path);
          const std::wstring text = found == c.lists.end() ? std::wstring(kAdministratorsOnly) : found->second;
          PSECURITY_DESCRIPTOR made = nullptr;
          if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &made, nullptr))
            return ::GetLastError();
          BOOL present = FALSE;
          BOOL defaulted = FALSE;
          PACL list = nullptr;
          ::GetSecurityDescriptorDacl(made, &present, &list, &defaulted);
          if (found != c.lists.end() && path == std::wstring(kFolder) && c.retype != 0 && list != nullptr) {
            void* last = nullptr;
            if (::GetAce(list, list->AceCount - 1, &last)) static_cast<ACE_HEADER*>(last)->AceType = c.retype;
          }
          if (owner != nullptr) ::GetSecurityDescriptorOwner(made, owner, &defaulted);
          if (group != nullptr) *group = nullptr;
          if (sacl != nullptr) *sacl = nullptr;
          if (dacl != nullptr) *dacl = present ? list : nullptr;
          *descriptor = made;
          return ERROR_SUCCESS;
        });
    ASSERT_TRUE(read.installed());
    DWORD error = 99;
    const std::vector<std::wstring> writers = doctor::NonAdministrativeWriters(kFolder, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(writers, c.writers);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], kFolder);
    if (c.writers.empty()) {
      // Every parent up to the root was read.
      EXPECT_EQ(asked, (std::vector<std::wstring>{kFolder, L"C:\\Suite", L"C:\\"}));
    }
  }
}

TEST(DoctorWriters, AListThatCannotBeReadIsAnErrorAndNamesNobody) {
  for (const std::wstring& failing : {std::wstring(kFolder), std::wstring(L"C:\\")}) {
    SCOPED_TRACE(host_play::Narrow(failing));
    ScopedImportHook<&::GetNamedSecurityInfoW> read(
        ThisModule(),
        [&](LPCWSTR path, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl,
            PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) -> DWORD {
          if (path == failing) return ERROR_ACCESS_DENIED;
          PSECURITY_DESCRIPTOR made = nullptr;
          if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &made,
                                                                      nullptr))
            return ::GetLastError();
          BOOL present = FALSE;
          BOOL defaulted = FALSE;
          ::GetSecurityDescriptorDacl(made, &present, dacl, &defaulted);
          ::GetSecurityDescriptorOwner(made, owner, &defaulted);
          (void)type, (void)what, (void)group, (void)sacl;
          *descriptor = made;
          return ERROR_SUCCESS;
        });
    ASSERT_TRUE(read.installed());
    DWORD error = 0;
    EXPECT_TRUE(doctor::NonAdministrativeWriters(kFolder, error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(doctor::WhyNotToRun(kFolder, L"C:\\Suite\\lumora6\\none.dll").find(L"cannot be read"),
              std::wstring::npos);
  }
}

}  // namespace
}  // namespace lumora::test
