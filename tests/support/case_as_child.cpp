/*
 * Passes a role to a second run of this test program through an environment variable, and narrows
 * that run to the current case by a filter built from GoogleTest's record of it.
 */
#include <windows.h>

#include "support/case_as_child.h"

#include <gtest/gtest.h>

#include "common/own_module.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

namespace lumora::test {

bool PlaysRole(const wchar_t* role) {
  wchar_t value[64] = {};
  const DWORD length = ::GetEnvironmentVariableW(kTestRoleVariable, value, 64);
  // An unset variable gives 0; a value too long for the buffer gives the size it needs, above 63.
  return length > 0 && length < 64 && std::wstring(value) == role;
}

std::wstring CurrentCaseFilter() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return L"";
  return host_play::Widen(std::string(info->test_suite_name()) + "." + info->name());
}

ChainRun RunCaseAsChild(const wchar_t* role, const ScratchDir& dir, const std::wstring& started_by) {
  return RunChain(started_by + host_play::QuoteArgument(GetRunningProgramPath()) + L" " +
                      host_play::QuoteArgument(L"--gtest_filter=" + CurrentCaseFilter()),
                  dir, {{kTestRoleVariable, role}});
}

}  // namespace lumora::test
