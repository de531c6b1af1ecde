// lumorawer-doctor.exe: what would happen to a crash of the Lumora suite on
// this machine right now, and why. Read-only: it registers nothing and
// changes no setting. `lumorawer-doctor --help` lists the switches.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "host_play/output_line.h"

namespace {

std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> words;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return words;
  for (int i = 1; i < count; ++i) words.push_back(argv[i]);
  ::LocalFree(argv);
  return words;
}

}  // namespace

int main() {
  try {
    return lumora::doctor::RunDoctor(Arguments());
  } catch (...) {
    lumora::host_play::WriteOutputLine(L"lumorawer-doctor: out of memory");
    return 1;
  }
}
