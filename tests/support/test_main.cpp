// Every test process gets a temporary directory of its own (TMP/TEMP), so
// that dumps and scratch files of cases running side by side never meet.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  lumora::test::ScratchDir temp(L"tmp");
  ::SetEnvironmentVariableW(L"TMP", temp.path().c_str());
  ::SetEnvironmentVariableW(L"TEMP", temp.path().c_str());
  return RUN_ALL_TESTS();
}
