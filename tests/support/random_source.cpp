#include <windows.h>

#include "support/random_source.h"

#include <cstring>
#include <cwctype>
#include <utility>

namespace lumora::test {

namespace {

ScopedRandomSource*& LiveScope() {
  static ScopedRandomSource* live = nullptr;
  return live;
}

// Whether `path` names bcrypt.dll, in any folder and any case.
bool NamesBcrypt(LPCWSTR path) {
  if (path == nullptr) return false;
  std::wstring name(path);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name == L"bcrypt.dll";
}

}  // namespace

ScopedRandomSource::ScopedRandomSource(RandomAnswer answer, std::vector<UCHAR> bytes, HMODULE module)
    : answer_(answer),
      bytes_(std::move(bytes)),
      load_(module,
            [this](LPCWSTR path, HANDLE file, DWORD flags) -> HMODULE {
              if (!NamesBcrypt(path)) return load_.original()(path, file, flags);
              loads_.push_back(path);
              load_flags_.push_back(flags);
              if (answer_ == RandomAnswer::kLoadRefused) {
                ::SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
              }
              return load_.original()(path, file, flags);
            }),
      look_up_(module, [this](HMODULE from, LPCSTR name) -> FARPROC {
        const bool generator = !IS_INTRESOURCE(name) && std::strcmp(name, "BCryptGenRandom") == 0;
        if (!generator || answer_ == RandomAnswer::kReal) return look_up_.original()(from, name);
        if (answer_ == RandomAnswer::kNoFunction) {
          ::SetLastError(ERROR_PROC_NOT_FOUND);
          return nullptr;
        }
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&StandInGenerator));
      }) {
  LiveScope() = this;
}

ScopedRandomSource::~ScopedRandomSource() { LiveScope() = nullptr; }

LONG WINAPI ScopedRandomSource::StandInGenerator(void*, UCHAR* buffer, ULONG size, ULONG) {
  ScopedRandomSource* const scope = LiveScope();
  if (scope == nullptr) return static_cast<LONG>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  scope->requests_.push_back(size);
  if (scope->answer_ != RandomAnswer::kBytes || scope->bytes_.empty()) return static_cast<LONG>(0xC0000001L);
  for (ULONG i = 0; i < size; ++i) buffer[i] = scope->bytes_[i % scope->bytes_.size()];
  return 0;  // STATUS_SUCCESS
}

}  // namespace lumora::test
