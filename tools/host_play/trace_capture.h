// Collects this process's debugger-output lines while in scope, through a
// vectored exception handler (OutputDebugString raises an exception that a
// debugger would take). Install it before the module is loaded to see the
// lines written from DllMain.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/scoped_resource.h"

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
  ScopedVectoredHandler handler_;
};

}  // namespace lumora::host_play
