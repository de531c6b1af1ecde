// The system's random source as the library meets it, for one scope. The
// library loads bcrypt.dll by full path and looks up BCryptGenRandom in it;
// here those two calls of one module (the test program by default) answer
// as the case needs:
//
//   ScopedRandomSource source(RandomAnswer::kBytes, {0x01, 0x23, ...});
//   ASSERT_TRUE(source.installed());
//   ... WithUnguessablePart(name) ... source.requests() ... source.loads()
//
//   kReal            everything as it is; only recorded
//   kBytes           the generator fills each request from `bytes`, the
//                    request's byte i from bytes[i % bytes.size()]
//   kLoadRefused     bcrypt.dll cannot be loaded (ERROR_MOD_NOT_FOUND)
//   kNoFunction      bcrypt.dll has no BCryptGenRandom (ERROR_PROC_NOT_FOUND)
//   kGeneratorFails  the generator answers STATUS_UNSUCCESSFUL
//
// One scope at a time: the stand-in generator it hands out is a plain
// function, which finds the live scope's answer.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/import_hook.h"

namespace lumora::test {

enum class RandomAnswer { kReal, kBytes, kLoadRefused, kNoFunction, kGeneratorFails };

class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomAnswer answer, std::vector<UCHAR> bytes = {}, HMODULE module = ThisModule());
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

  bool installed() const { return load_.installed() && look_up_.installed(); }
  // The paths the module asked the loader for that name bcrypt.dll, in order.
  const std::vector<std::wstring>& loads() const { return loads_; }
  // The flags of each of those loads.
  const std::vector<DWORD>& load_flags() const { return load_flags_; }
  // The sizes the stand-in generator was asked to fill (kBytes, kGeneratorFails).
  const std::vector<ULONG>& requests() const { return requests_; }

 private:
  static LONG WINAPI StandInGenerator(void* algorithm, UCHAR* buffer, ULONG size, ULONG flags);

  // Before the hooks: a hook may be called as soon as it is in.
  const RandomAnswer answer_;
  const std::vector<UCHAR> bytes_;
  std::vector<std::wstring> loads_;
  std::vector<DWORD> load_flags_;
  std::vector<ULONG> requests_;
  ScopedImportHook<&::LoadLibraryExW> load_;
  ScopedImportHook<&::GetProcAddress> look_up_;
};

}  // namespace lumora::test
