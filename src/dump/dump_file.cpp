#include <windows.h>

#include "dump/dump_file.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include "common/token_information.h"
#include "dump/dump_file_name.h"

namespace lumora {

namespace {

// Windows 8 answers a file's 128-bit identity (ReFS ids do not fit the
// 64-bit index); the module's headers target Windows 7, so the class number
// and the record are spelled here as documented. Windows 7 refuses the class.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileId128Info {
  ULONGLONG volume_serial_number;
  BYTE file_id[16];
};
static_assert(sizeof(FileId128Info) == 24, "the documented FILE_ID_INFO layout");

// Which file on which volume: what stays the same for one file whatever its
// name, and differs for a file that took its name.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool has_id128 = false;
  FileId128Info id128 = {};
};

bool SameFile(const FileIdentity& a, const FileIdentity& b) noexcept {
  if (a.volume != b.volume || a.index_high != b.index_high || a.index_low != b.index_low) return false;
  if (a.has_id128 != b.has_id128) return false;
  return !a.has_id128 || (a.id128.volume_serial_number == b.id128.volume_serial_number &&
                          std::memcmp(a.id128.file_id, b.id128.file_id, sizeof(a.id128.file_id)) == 0);
}

bool ReadIdentity(HANDLE file, FileIdentity& identity, BY_HANDLE_FILE_INFORMATION& information) noexcept {
  if (!::GetFileInformationByHandle(file, &information)) return false;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index_high = information.nFileIndexHigh;
  identity.index_low = information.nFileIndexLow;
  identity.has_id128 =
      ::GetFileInformationByHandleEx(file, kFileIdInfoClass, &identity.id128, sizeof(identity.id128)) != FALSE;
  if (!identity.has_id128) identity.id128 = FileId128Info();
  return true;
}

// The dump file this loaded instance created, once it has created one: the
// only file at the dump's name that a later write may replace.
bool g_created_known = false;
FileIdentity g_created;

// The name of the file the latest CreateDumpFile gave, until it is taken.
std::wstring g_name_for_reporter;

// The host's process token, for its user and its level.
ScopedHandle OpenHostToken() noexcept {
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) token.reset();
  return token;
}

// The mandatory label for a dump written by a host at `level`, as SDDL: the
// host's own level, which processes below it may neither read nor write.
// None at medium or below, where the file's access list already says who
// reads it. A process may set a label up to its own level only, so a fixed
// High label would cost every host between medium and high its dump.
std::wstring LabelForLevel(DWORD level) {
  if (level <= SECURITY_MANDATORY_MEDIUM_RID) return std::wstring();
  return L"S:(ML;;NWNR;;;S-1-16-" + std::to_wstring(level) + L")";
}

// The dump's own access list: the host's user (its owner too), SYSTEM and
// Administrators, protected from the folder's inheritable entries, with the
// label of the host's level. A host whose level cannot be read asks for a
// High label: in a high or system host that keeps every unelevated program
// out; below high the system refuses the label, so no file is created and
// the crash goes without a dump rather than with one that programs below
// the host could read (the level that would be safe is the one unknown).
// Null when it cannot be built.
ScopedLocalMemory BuildDumpSecurity(HANDLE token) {
  const TokenUserSid user(token);
  if (user.sid() == nullptr) return ScopedLocalMemory();
  ScopedLocalMemory user_text;
  {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user.sid(), &text)) return ScopedLocalMemory();
    user_text.reset(text);
  }
  const std::wstring user_sid = static_cast<const wchar_t*>(user_text.get());
  std::wstring sddl = L"O:" + user_sid + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user_sid + L")";
  DWORD level = 0;
  if (!ReadIntegrityLevel(token, level)) level = SECURITY_MANDATORY_HIGH_RID;
  sddl += LabelForLevel(level);
  ScopedLocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(),
                                                              nullptr)) {
    descriptor.reset();
  }
  return descriptor;
}

// Whether the file's owner is the host's token user: a file of someone else
// that took a freed identity still has its own owner.
bool OwnedByHostUser(HANDLE file, HANDLE token) noexcept {
  const TokenUserSid user(token);
  if (user.sid() == nullptr) return false;
  PSID owner = nullptr;
  ScopedLocalMemory descriptor;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        descriptor.put()) != ERROR_SUCCESS) {
    return false;
  }
  return owner != nullptr && ::IsValidSid(owner) && ::EqualSid(owner, user.sid());
}

// A new file at `path`, never through a link there (a link, even a dangling
// one, makes the creation fail instead of being followed). With `remember`
// (the time name, the only one a later crash asks for again) its identity
// is kept; not knowing it only costs a second crash its own file.
ScopedFileHandle CreateNew(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, bool remember) noexcept {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file || !remember) return file;
  BY_HANDLE_FILE_INFORMATION information = {};
  FileIdentity identity;
  g_created_known = ReadIdentity(file.get(), identity, information);
  if (g_created_known) g_created = identity;
  return file;
}

// The very file this instance created earlier at `path`, opened without
// following a link and cut to nothing; anything else there, left alone.
ScopedFileHandle ReopenOwn(const std::wstring& path, HANDLE token) noexcept {
  if (!g_created_known) return ScopedFileHandle();
  ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION information = {};
  FileIdentity found;
  if (!ReadIdentity(file.get(), found, information)) return ScopedFileHandle();
  // A second name for the file would let whoever made it read the dump.
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || information.nNumberOfLinks != 1 ||
      !SameFile(found, g_created) || !OwnedByHostUser(file.get(), token)) {
    return ScopedFileHandle();
  }
  // Opened at offset 0; cut there, the earlier dump is gone.
  if (!::SetEndOfFile(file.get())) return ScopedFileHandle();
  return file;
}

}  // namespace

ScopedFileHandle CreateDumpFile(const std::wstring& directory) {
  const ScopedHandle token = OpenHostToken();
  if (!token) return ScopedFileHandle();
  // Without an access list of its own the file would take the folder's,
  // which in a user's TEMP lets every process of that user read the dump.
  const ScopedLocalMemory security = BuildDumpSecurity(token.get());
  if (!security) return ScopedFileHandle();

  std::wstring name = GetDumpFileName();
  ScopedFileHandle file = CreateNew(directory + name, security.get(), true);
  if (!file && ::GetLastError() == ERROR_FILE_EXISTS) file = ReopenOwn(directory + name, token.get());
  if (!file) {
    // The name is taken by someone else's file, or cannot be had at all: one
    // name nobody could have taken in advance.
    name = WithUnguessablePart(name);
    if (name.empty()) return ScopedFileHandle();
    file = CreateNew(directory + name, security.get(), false);
  }
  if (file) g_name_for_reporter = name;
  return file;
}

std::wstring TakeDumpFileNameForReporter() {
  std::wstring name;
  name.swap(g_name_for_reporter);
  if (!name.empty()) return name;
  name = WithUnguessablePart(GetDumpFileName());
  // Without the random source: a name no file can have ('?' is refused in
  // file names), so the reporter still finds nothing there.
  if (name.empty()) {
    const std::wstring plain = GetDumpFileName();
    name = plain.substr(0, plain.rfind(L'.')) + L"-?.dmp";
  }
  return name;
}

}  // namespace lumora
