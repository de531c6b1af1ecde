// What helper programs print for the tests that start them: the line writer
// and hex formatter of the shared host code.
#pragma once

#include "host_play/output_line.h"

namespace lumora::test {

using host_play::HexDword;
using host_play::WriteOutputLine;

}  // namespace lumora::test
