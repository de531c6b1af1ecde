// The doctor's output: plain text lines, or one JSON object.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "doctor/finding.h"

namespace lumora::doctor {

// Who runs the doctor where: the report's header.
struct Header {
  std::wstring version;  // the doctor's own, the same as the module's
  DWORD build = 0;       // 0 when RtlGetVersion did not answer
  bool windows_64 = false;
  bool wow64 = false;
  std::wstring user;  // DOMAIN\name, or empty when the token cannot say
  bool elevated = false;
  std::wstring imported_key;  // --registry-from's key, empty for this machine's registry
  // --settings-from: the file, and the computer that saved it; the fields
  // above then describe that machine as the file says.
  std::wstring settings_file;
  std::wstring computer;
};

Header ThisMachine(const std::wstring& imported_key);

// The header lines, then "<status> <check> <finding>" per finding, padded
// into columns, with a "what to do:" line below each warn and FAIL;
// `transcript` lines (the simulated host's) come before the findings of
// "simulate.*". The last two lines are the count and the verdict. Every
// text is written through Printable().
std::vector<std::wstring> TextReport(const Header& header, const Findings& findings,
                                     const std::vector<std::wstring>& transcript, const std::wstring& image);

// One object: tool, version, os, registry, summary (with the verdict),
// exit_code, findings (check, status, finding, advice, and path,
// value_type, error where the line has them). UTF-8.
// `transcript`, the simulated host's lines, is "transcript" when there is one.
std::string JsonReport(const Header& header, const Findings& findings, const std::vector<std::wstring>& transcript,
                       const std::wstring& image);

// A usage error as the JSON object a script reads in place of a report.
std::string JsonUsageError(const std::wstring& complaint);

// 0 when no finding is FAIL, 1 otherwise.
int ExitCodeOf(const Findings& findings);

// "a crash of tavi.exe here: WER never calls the module (not registered)",
// or "... is handled": the first FAIL in the order WER meets them decides.
// `where` is "here", or the machine whose saved settings were judged.
std::wstring Verdict(const Findings& findings, const std::wstring& image, const std::wstring& where = L"here");

}  // namespace lumora::doctor
