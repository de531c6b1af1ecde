// A program that only proves it was started: it writes the command line it
// received into "<its own full path>.ran" and exits with 0. Tests plant
// copies of it where a command line must not reach. What starts it is a
// chain the test does not hear, so the fact goes into that file, in the
// kit's probe shape (tests/support/probe_report.h):
//   command_line=<the line, as GetCommandLineW gives it>
#include <windows.h>

#include <string>

#include "common/own_module.h"
#include "host_play/output_line.h"
#include "support/paths.h"

int main() {
  const std::wstring path = lumora::GetRunningProgramPath();
  if (path.empty()) return 2;
  const std::string report = "command_line=" + lumora::host_play::Narrow(::GetCommandLineW()) + "\n";
  return lumora::test::WriteTextFile(path + L".ran", report) ? 0 : 3;
}
