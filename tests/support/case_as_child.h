// A case that needs a process of its own (this test program as a parent,
// or a parent of the case's choosing) runs this test program again for that
// case alone (--gtest_filter), with LUMORA_TEST_ROLE=<role> in the child's
// environment; there the case sees PlaysRole(role) and plays its inner part.
// A filter that matched nothing would also end with 0, so the outer part
// checks something only the inner one prints.
#pragma once

#include <windows.h>

#include <string>

#include "support/chain_run.h"
#include "support/paths.h"

namespace lumora::test {

inline constexpr wchar_t kTestRoleVariable[] = L"LUMORA_TEST_ROLE";

// True in a child started for `role`.
bool PlaysRole(const wchar_t* role);

// "<suite>.<case>" of the running case, as --gtest_filter takes it.
std::wstring CurrentCaseFilter();

// The running case run again in `role`, through RunChain: its exit code and
// every line it printed (GoogleTest's and the inner part's probe lines,
// support/probe_report.h). The child is this process's own, or, with
// `started_by` (a puppet's line up to its "--child "), the last of a chain
// that passes its standard output on.
ChainRun RunCaseAsChild(const wchar_t* role, const ScratchDir& dir, const std::wstring& started_by = L"");

}  // namespace lumora::test
