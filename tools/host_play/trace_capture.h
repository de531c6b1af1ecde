// Collects this process's debugger-output lines while in scope, through a
// vectored exception handler (OutputDebugString raises an exception that a
// debugger would take). Install it before the module is loaded to see the
// lines written from DllMain.
#pragma once

#include <string>
#include <vector>

namespace lumora::host_play {

class ScopedTraceCapture {
 public:
  ScopedTraceCapture();
  ~ScopedTraceCapture();
  ScopedTraceCapture(const ScopedTraceCapture&) = delete;
  ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

  // Lines in the order written, each exactly as passed (newline included).
  std::vector<std::wstring> lines() const;
  void clear();

 private:
  void* handler_ = nullptr;
};

}  // namespace lumora::host_play
