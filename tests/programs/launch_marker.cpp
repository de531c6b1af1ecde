// A program that only proves it was started: it writes the command line it
// received, UTF-16, into "<its own full path>.ran" and exits with 0. Tests
// plant copies of it where a command line must not reach.
#include <windows.h>

#include <string>

#include "common/own_module.h"
#include "common/scoped_resource.h"

int main() {
  const std::wstring path = lumora::GetRunningProgramPath();
  if (path.empty()) return 2;
  const std::wstring marker = path + L".ran";
  const std::wstring line = ::GetCommandLineW();
  const lumora::ScopedFileHandle file(
      ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 3;
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
  return ok ? 0 : 4;
}
