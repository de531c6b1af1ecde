// One line of the doctor's report.
#pragma once

#include <string>
#include <vector>

namespace lumora::doctor {

enum class Status { kOk, kWarn, kFail };

struct Finding {
  std::wstring check;  // e.g. "registration.machine"
  Status status = Status::kOk;
  std::wstring finding;  // what was found
  std::wstring advice;   // what to do; empty for ok
};

using Findings = std::vector<Finding>;

const wchar_t* StatusText(Status status);  // "ok", "warn", "FAIL"

}  // namespace lumora::doctor
