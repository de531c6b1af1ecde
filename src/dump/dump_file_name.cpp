#include <windows.h>

#include "dump/dump_file_name.h"

#include <cwchar>

#include "common/system_random.h"
#include "common/text.h"

namespace lumora {

namespace {

constexpr size_t kNameCapacity = 100;
constexpr wchar_t kExtension[] = L".dmp";
constexpr size_t kExtensionLength = sizeof(kExtension) / sizeof(kExtension[0]) - 1;
constexpr ULONG kRandomBytes = 16;

}  // namespace

std::wstring FormatDumpFileName(const SYSTEMTIME& time) {
  // Every field is a WORD, so even the widest values (five digits each) stay
  // far inside the buffer.
  wchar_t buffer[kNameCapacity] = {};
  const int length = std::swprintf(
      buffer, kNameCapacity, L"{%4d-%02d-%02d-%02d-%02d-%02d-%03d}.dmp", static_cast<int>(time.wYear),
      static_cast<int>(time.wMonth), static_cast<int>(time.wDay), static_cast<int>(time.wHour),
      static_cast<int>(time.wMinute), static_cast<int>(time.wSecond), static_cast<int>(time.wMilliseconds));
  if (length <= 0) return std::wstring();
  return TextUpToNul(buffer, kNameCapacity);
}

std::wstring GetDumpFileName() {
  // The dump writer and the reporter's command line ask separately; both
  // must see the same name, so the first answer is kept for the life of
  // this loaded instance.
  static std::wstring cached;
  if (cached.empty()) {
    // One reading of the clock: fields taken from separate readings could
    // straddle midnight or a new year.
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    cached = FormatDumpFileName(now);
  }
  return cached;
}

std::wstring WithUnguessablePart(const std::wstring& name) {
  if (name.size() < kExtensionLength || name.compare(name.size() - kExtensionLength, kExtensionLength, kExtension) != 0)
    return std::wstring();
  UCHAR random[kRandomBytes] = {};
  if (!FillWithSystemRandom(random, kRandomBytes)) return std::wstring();
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring part = L"-";
  for (UCHAR byte : random) {
    part += kDigits[byte >> 4];
    part += kDigits[byte & 0xF];
  }
  return name.substr(0, name.size() - kExtensionLength) + part + kExtension;
}

}  // namespace lumora
