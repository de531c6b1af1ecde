// The doctor's output: plain text lines, or one JSON document.
#pragma once

#include <string>
#include <vector>

#include "doctor/finding.h"

namespace lumora::doctor {

// "<status> <check> <finding>" per finding, padded into columns, with a
// "what to do:" line below each warn and FAIL; `transcript` lines (the
// simulated host's) come before the findings of "simulate.*".
std::vector<std::wstring> TextReport(const Findings& findings, const std::vector<std::wstring>& transcript);

// [{"check": ..., "status": "ok"|"warn"|"FAIL", "finding": ..., "advice": ...}, ...]
std::wstring JsonReport(const Findings& findings);

// 0 when no finding is FAIL, 1 otherwise.
int ExitCodeOf(const Findings& findings);

}  // namespace lumora::doctor
