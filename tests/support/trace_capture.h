// The module's debugger-output lines, caught in this process: the same
// capture the stand-in WER host and the doctor use.
#pragma once

#include "host_play/trace_capture.h"

namespace lumora::test {

using host_play::ScopedTraceCapture;

}  // namespace lumora::test
