// lumorawer-doctor.exe: what would happen to a crash of the Lumora suite on
// this machine right now, and why. Read-only: it registers nothing and
// changes no setting. `lumorawer-doctor --help` lists the switches.
#include <windows.h>

#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

namespace {

// The words after the program's own, read by CommandLineToArgvW.
std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  if (!words.empty()) words.erase(words.begin());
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
