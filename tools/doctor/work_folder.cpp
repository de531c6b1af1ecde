#include <windows.h>

#include "doctor/work_folder.h"

#include <sddl.h>

#include <cwchar>

#include "common/proc_address.h"
#include "common/system_library.h"
#include "common/temp_directory.h"
#include "doctor/finding.h"

namespace lumora::doctor {

namespace {

using ScopedLocalMemory = ScopedResource<NullIsInvalid<HLOCAL, ::LocalFree>>;

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)": protected, nothing inherited
// from the temporary directory.
std::wstring OwnAccessList() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const ScopedHandle token(raw);
  BYTE buffer[256] = {};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) return {};
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return {};
  const ScopedLocalMemory owned(sid);
  return L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool MarkForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

}  // namespace

std::wstring DoctorTempDirectory() {
  // Windows 11 and the updated Windows 10 only, and not in every SDK's
  // headers (MinGW's lack it): looked up, its type spelled here.
  using GetTempPath2Function = DWORD WINAPI(DWORD, LPWSTR);
  auto* get_temp_path2 = ProcAddress<GetTempPath2Function>(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W");
  wchar_t temp[kTempDirectoryCapacity] = {};
  const DWORD length = get_temp_path2 != nullptr ? get_temp_path2(kTempDirectoryCapacity, temp)
                                                 : ::GetTempPathW(kTempDirectoryCapacity, temp);
  return length > 0 && length < kTempDirectoryCapacity ? std::wstring(temp, length) : std::wstring();
}

std::wstring RandomName() {
  // bcrypt.dll is not a KnownDLL: imported, the loader would look for it
  // beside the program first, in whatever folder a copy of the doctor is run
  // from. Loaded by full path from the system directory instead. Its
  // declarations are spelled here so that no import of it can creep back in.
  using GenRandomFunction = LONG WINAPI(void*, BYTE*, ULONG, ULONG);
  constexpr ULONG kSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
  const SharedModuleHandle bcrypt = LoadLibraryFromDirectory(QuerySystemLibraryDirectory(), L"bcrypt.dll");
  auto* gen_random = ProcAddress<GenRandomFunction>(bcrypt.get(), "BCryptGenRandom");
  BYTE random[16] = {};
  if (gen_random == nullptr || gen_random(nullptr, random, sizeof(random), kSystemPreferredRng) < 0) return {};
  std::wstring name;
  for (const BYTE b : random) {
    wchar_t digits[3] = {};
    std::swprintf(digits, 3, L"%02x", static_cast<unsigned>(b));
    name += digits;
  }
  return name;
}

bool WorkFolder::Create(const std::wstring& temp, std::wstring& problem) {
  const std::wstring access = OwnAccessList();
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  if (temp.empty() || access.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &raw_descriptor,
                                                              nullptr)) {
    problem = temp.empty() ? std::wstring(L"no temporary directory")
                           : L"no access list for the doctor's own folder: " + Win32ErrorText(::GetLastError());
    return false;
  }
  const ScopedLocalMemory descriptor(raw_descriptor);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), raw_descriptor, FALSE};
  // A name that is already taken was not made by this run: another one, never
  // the folder that is there.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::wstring name = RandomName();
    if (name.empty()) {
      problem = L"the system's random source failed";
      return false;
    }
    const std::wstring made = temp + L"lumora-doctor-" + name;
    if (!::CreateDirectoryW(made.c_str(), &attributes)) {
      problem = L"could not create " + made + L": " + Win32ErrorText(::GetLastError());
      if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return false;
    }
    // Held without delete sharing: the folder cannot be renamed or replaced
    // while the doctor works in it.
    folder_handle_.reset(::CreateFileW(made.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!folder_handle_ || !::GetFileInformationByHandle(folder_handle_.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      problem = L"the folder " + made + L" it made is no longer a plain folder";
      // What the handle holds is the entry at the name made (a link itself,
      // never its target), and goes only while it is empty; without a
      // handle, the same by its name.
      if (folder_handle_) MarkForDeletion(folder_handle_.get());
      if (!folder_handle_) ::RemoveDirectoryW(made.c_str());
      folder_handle_.reset();
      return false;
    }
    folder_ = made;
    return true;
  }
  return false;
}

bool WorkFolder::WriteCopy(const std::wstring& file_name, const std::string& bytes, std::wstring& problem) {
  const std::wstring path = folder_ + L"\\" + file_name;
  BY_HANDLE_FILE_INFORMATION written = {};
  {
    // New, never an existing file or a link planted at the name.
    const ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
    if (!file) {
      problem = L"could not create " + path + L": " + Win32ErrorText(::GetLastError());
      return false;
    }
    DWORD done = 0;
    const bool wrote = ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                       done == bytes.size() && ::GetFileInformationByHandle(file.get(), &written);
    if (!wrote) {
      problem = L"could not write " + path + L": " + Win32ErrorText(::GetLastError());
      MarkForDeletion(file.get());
      return false;
    }
    // An image cannot be started while a handle may write it, so this one
    // goes; the one that replaces it shares reading only.
  }
  copy_handle_.reset(::CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION held = {};
  const bool known = copy_handle_ && ::GetFileInformationByHandle(copy_handle_.get(), &held);
  const DWORD error = known ? ERROR_SUCCESS : ::GetLastError();
  // Only the doctor's user and SYSTEM may write the folder, so a file whose
  // identity cannot be read is this run's and goes with the folder; one
  // shown to be another file is left alone. Neither is started. Settled
  // before anything that may throw, so that the folder goes on every path.
  copy_is_ours_ = copy_handle_ && (!known || SameFile(held, written));
  if (!copy_handle_) ::DeleteFileW(path.c_str());  // not reopened: the file written, by its name in this folder
  copy_ = path;
  // The handle opened with read sharing only, so no writer holds the file
  // now; it is the file written, with the bytes written.
  std::string back(bytes.size() + 1, '\0');
  DWORD read = 0;
  if (copy_handle_ && !known) {
    problem = L"could not tell whether " + path + L" is the file the doctor wrote (" + Win32ErrorText(error) +
              L"): not started";
    return false;
  }
  const bool same = copy_is_ours_ &&
                    ::ReadFile(copy_handle_.get(), &back[0], static_cast<DWORD>(back.size()), &read, nullptr) &&
                    read == bytes.size() && back.compare(0, read, bytes) == 0;
  if (!same) {
    problem = path + L" was changed by someone else after the doctor wrote it: not started";
    return false;
  }
  return true;
}

bool WorkFolder::Remove() {
  // Only the file this run wrote is deleted: a file put in its place is left
  // alone (and with it the folder), wherever it leads.
  if (copy_handle_ && !copy_is_ours_) copy_handle_.reset();
  if (copy_handle_) {
    // The system lets go of a program's file a moment after its end.
    bool marked = false;
    for (int attempt = 0; attempt < 50 && !marked; ++attempt) {
      marked = MarkForDeletion(copy_handle_.get());
      if (!marked) ::Sleep(100);
    }
    copy_handle_.reset();
    if (!marked) return false;
  }
  if (!folder_handle_) return true;
  bool removed = false;
  for (int attempt = 0; attempt < 50 && !removed; ++attempt) {
    removed = MarkForDeletion(folder_handle_.get());
    if (!removed) ::Sleep(100);
  }
  folder_handle_.reset();
  return removed;
}

WorkFolder::~WorkFolder() { Remove(); }

}  // namespace lumora::doctor
