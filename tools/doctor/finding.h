// One line of the doctor's report.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/check_names.h"

namespace lumora::doctor {

// kNotChecked: the line needs what is not here (the files or processes of
// the machine whose saved settings are judged); it never decides a verdict.
enum class Status { kOk, kWarn, kFail, kNotChecked };

// One complete command to paste, for cmd.exe.
struct Command {
  std::wstring line;
  bool elevated = false;  // from a prompt run as administrator
  // Where the commands of a line are alternatives, what this one is for
  // ("for full-memory dumps"); empty where they all run, in order.
  std::wstring label;
};

struct Finding {
  std::wstring check;  // e.g. "registration.machine"; stable, support scripts key on it
  Status status = Status::kOk;
  std::wstring finding;           // what was found
  std::wstring advice;            // what to do; empty for ok
  std::vector<Command> commands;  // how, where a command does it: one each, in the order to run them
  // Lines that share a cause (nothing registered anywhere) name it alike, so
  // the summary counts that cause once; empty: a cause of its own.
  std::wstring cause;
  // Structured facts for the JSON report, where the line has them.
  std::wstring path;        // the file or folder the line is about
  std::wstring value_type;  // "REG_SZ", "REG_DWORD", ... of the value it read
  DWORD error = 0;          // the Win32 error behind the line, 0 for none
};

using Findings = std::vector<Finding>;

const wchar_t* StatusText(Status status);  // "ok", "warn", "FAIL", "skip"

// A line with its advice dropped when it is ok.
Finding Line(Check check, Status status, const std::wstring& finding, const std::wstring& advice = {});

// The last part of a path, and what comes before its last separator.
std::wstring FileNameOf(const std::wstring& path);
std::wstring DirectoryOf(const std::wstring& path);

// "REG_SZ", "REG_DWORD", ..., "type 12" for one without a name.
std::wstring TypeName(DWORD type);

// The parts with `separator` between them.
std::wstring Joined(const std::vector<std::wstring>& parts, const wchar_t* separator);

// "error 5 (Access is denied.)": the number and the system's own text for it.
std::wstring Win32ErrorText(DWORD error);

// Control characters (and the C1 range, DEL, and the bidirectional
// overrides that reorder what a terminal shows) written as \r, \n, \t and
// \u00XX, so that a registry name or a file's text can neither start a line
// of its own nor hide one.
std::wstring Printable(const std::wstring& text);

}  // namespace lumora::doctor
