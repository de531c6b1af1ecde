#include <windows.h>

#include "common/system_library.h"

#include <new>

#include "common/text.h"

namespace lumora {

SharedModuleHandle::SharedModuleHandle(HMODULE module) noexcept {
  if (module == nullptr) return;
  LONG* count = new (std::nothrow) LONG(1);
  if (count == nullptr) {
    // Nobody could ever release it otherwise.
    ::FreeLibrary(module);
    return;
  }
  module_ = module;
  count_ = count;
}

SharedModuleHandle::SharedModuleHandle(const SharedModuleHandle& other) noexcept
    : module_(other.module_), count_(other.count_) {
  if (count_ != nullptr) ::InterlockedIncrement(count_);
}

SharedModuleHandle::SharedModuleHandle(SharedModuleHandle&& other) noexcept
    : module_(other.module_), count_(other.count_) {
  other.module_ = nullptr;
  other.count_ = nullptr;
}

SharedModuleHandle& SharedModuleHandle::operator=(const SharedModuleHandle& other) noexcept {
  if (this == &other) return *this;
  // Count the new owner before giving up the old handle: both may be the
  // same module through another copy.
  if (other.count_ != nullptr) ::InterlockedIncrement(other.count_);
  Release();
  module_ = other.module_;
  count_ = other.count_;
  return *this;
}

SharedModuleHandle& SharedModuleHandle::operator=(SharedModuleHandle&& other) noexcept {
  if (this == &other) return *this;
  Release();
  module_ = other.module_;
  count_ = other.count_;
  other.module_ = nullptr;
  other.count_ = nullptr;
  return *this;
}

SharedModuleHandle::~SharedModuleHandle() { Release(); }

void SharedModuleHandle::Release() noexcept {
  if (count_ != nullptr && ::InterlockedDecrement(count_) == 0) {
    ::FreeLibrary(module_);
    delete const_cast<LONG*>(count_);
  }
  module_ = nullptr;
  count_ = nullptr;
}

namespace {

constexpr UINT kDirectoryCapacity = MAX_PATH;

// The directory functions answer the size they would need, terminator
// included, when the buffer is too small; such a path is not used at all,
// whatever the buffer may hold.
std::wstring DirectoryFromAnswer(UINT answer, const wchar_t* buffer) {
  if (answer == 0 || answer >= kDirectoryCapacity) return std::wstring();
  return TextUpToNul(buffer, kDirectoryCapacity);
}

bool IsAsciiLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\..." or "\\server\share\...": a path that names its volume. Anything
// else ("rel", "C:rel", "\\rel", "\\.\device", "\\?\...") is resolved
// against the current directory or drive, or names no plain folder at all,
// and would let whoever chose that directory choose the library.
bool NamesItsVolume(const std::wstring& directory) noexcept {
  if (directory.size() >= 3 && IsAsciiLetter(directory[0]) && directory[1] == L':' && directory[2] == L'\\') {
    return true;
  }
  if (directory.size() < 2 || directory[0] != L'\\' || directory[1] != L'\\') return false;
  const size_t server_end = directory.find(L'\\', 2);
  if (server_end == std::wstring::npos || server_end == 2) return false;
  if (server_end == 3 && (directory[2] == L'.' || directory[2] == L'?')) return false;
  const size_t share_start = server_end + 1;
  const size_t share_end = directory.find(L'\\', share_start);
  const size_t share_length = (share_end == std::wstring::npos ? directory.size() : share_end) - share_start;
  return share_length > 0;
}

// Whether LoadLibraryExW knows the safe-search flags: the update that brought
// them also brought AddDllDirectory. Asked of the system, not read from a
// failure, since ERROR_INVALID_PARAMETER is also what any other reason for
// refusing the path looks like.
bool SafeSearchFlagsSupported() noexcept {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  return kernel32 != nullptr && ::GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
}

// Loads by full path; the library's own imports are then looked for beside
// it and in the system directory only, so a file planted in the current
// directory or on PATH cannot stand in for one of them. Plain LoadLibraryW
// only on systems without those flags.
HMODULE LoadLibraryByFullPath(const std::wstring& path) {
  if (SafeSearchFlagsSupported()) {
    return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return ::LoadLibraryW(path.c_str());
}

}  // namespace

std::wstring QuerySystemLibraryDirectory() {
  wchar_t buffer[kDirectoryCapacity] = {};
  const UINT wow64 = ::GetSystemWow64DirectoryW(buffer, kDirectoryCapacity);
  if (wow64 != 0) return DirectoryFromAnswer(wow64, buffer);

  // Only a system without the 32-bit emulation layer makes its own system
  // directory the home of 32-bit libraries. Any other failure leaves the
  // question open, and guessing the 64-bit directory would load the wrong
  // files.
  if (::GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return std::wstring();

  ZeroMemory(buffer, sizeof(buffer));
  return DirectoryFromAnswer(::GetSystemDirectoryW(buffer, kDirectoryCapacity), buffer);
}

SharedModuleHandle LoadLibraryFromDirectory(const std::wstring& directory, const std::wstring& file_name) {
  // A bare name, or a path the current directory completes, would let the
  // library search order or the current directory pick the file.
  if (!NamesItsVolume(directory)) return SharedModuleHandle();
  return SharedModuleHandle(LoadLibraryByFullPath(directory + L"\\" + file_name));
}

}  // namespace lumora
