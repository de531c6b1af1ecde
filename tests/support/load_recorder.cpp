#include "support/load_recorder.h"

#include "support/paths.h"

namespace lumora::test {

LoadRecorder::LoadRecorder(bool fail_loads)
    : fail_loads_(fail_loads),
      plain_(ThisModule(), [this](LPCWSTR path) { return Record(path) ? plain_.original()(path) : nullptr; }),
      extended_(ThisModule(), [this](LPCWSTR path, HANDLE file, DWORD flags) {
        return Record(path) ? extended_.original()(path, file, flags) : nullptr;
      }) {}

std::vector<std::wstring> LoadRecorder::DbgHelpLoads() const {
  std::vector<std::wstring> paths;
  for (const std::wstring& path : loads_) {
    if (EndsWith(path, L"\\dbghelp.dll")) paths.push_back(path);
  }
  return paths;
}

bool LoadRecorder::Record(LPCWSTR path) {
  loads_.push_back(path ? path : L"");
  if (!fail_loads_) return true;
  ::SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

}  // namespace lumora::test
