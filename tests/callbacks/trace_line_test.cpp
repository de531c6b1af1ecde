// Trace lines as a debugger sees them: captured from the real
// OutputDebugStringW exceptions of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callbacks/trace_line.h"
#include "host_play/trace_capture.h"

namespace lumora::test {
namespace {

TEST(TraceLine, IsOneDebuggerLineOfLeadNameColonTabTagNewline) {
  const std::wstring long_name(300, L'n');
  struct Case {
    const wchar_t* name;
    const wchar_t* tag;
    std::wstring line;
  };
  const Case cases[] = {
      {L"OutOfProcessExceptionEventCallback", L"EventCallback",
       L"----OutOfProcessExceptionEventCallback:\tEventCallback\n"},
      {L"OutOfProcessExceptionEventSignatureCallback", L"signatureCallback",
       L"----OutOfProcessExceptionEventSignatureCallback:\tsignatureCallback\n"},
      {L"OutOfProcessExceptionEventDebuggerLaunchCallback", L"debuggerlaunch",
       L"----OutOfProcessExceptionEventDebuggerLaunchCallback:\tdebuggerlaunch\n"},
      {L"DllMain", L"dllmain", L"----DllMain:\tdllmain\n"},
      {L"", L"", L"----:\t\n"},
      // Longer than any line of the module: still whole, still one line.
      {long_name.c_str(), L"tag", L"----" + long_name + L":\ttag\n"},
  };
  for (const Case& c : cases) {
    host_play::ScopedTraceCapture capture;
    WriteTraceLine(c.name, c.tag);
    EXPECT_EQ(std::vector<std::wstring>{c.line}, capture.lines());
  }
}

}  // namespace
}  // namespace lumora::test
