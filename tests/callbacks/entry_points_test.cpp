// The callbacks' bodies as the export shell reaches them, against real
// crashed puppets: what they claim, what they leave alone, what they answer
// when something inside throws.
#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "callbacks/crash_ownership.h"
#include "callbacks/entry_points.h"
#include "callbacks/callbacks_internal.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/paths.h"
#include "host_play/debugged_crash.h"
#include "host_play/output_line.h"
#include "host_play/trace_capture.h"

namespace lumora::test {
namespace {

// Both texts are compared whole with what the capture returns, so the tab after the colon and the
// closing newline count as much as the words.
constexpr wchar_t kOwnershipLine[] = L"----OutOfProcessExceptionEventCallback:\tEventCallback\n";
constexpr wchar_t kSignatureLine[] = L"----OutOfProcessExceptionEventSignatureCallback:\tsignatureCallback\n";

// Derives from nothing, so no handler for std::exception can match it and only a catch-all sees
// it.
struct NotAStandardException {};

TEST(CallbackException, AllocationFailuresAreOutOfMemoryAndAnythingElseUnexpected) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so each row can carry its own
    // throw.
    void (*thrower)();
    HRESULT result;
  };
  // bad_array_new_length derives from bad_alloc and so shares its result. length_error is also
  // about size, but it is a logic_error and falls under E_UNEXPECTED.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, E_OUTOFMEMORY},
      {"length_error", [] { throw std::length_error("too long"); }, E_UNEXPECTED},
      {"runtime_error", [] { throw std::runtime_error("failed"); }, E_UNEXPECTED},
      {"an int", [] { throw 42; }, E_UNEXPECTED},
      {"no std::exception at all", [] { throw NotAStandardException(); }, E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    HRESULT result = S_OK;
    try {
      c.thrower();
    } catch (...) {
      // Has to be called inside the handler: the exception it examines is current only until the
      // catch block ends.
      result = HResultFromCurrentException();
    }
    EXPECT_EQ(c.result, result) << c.what;
  }
}

// Buffers and counts as a host might pass them, filled with a pattern so
// that any write shows.
struct Outputs {
  // The two counts start out different, 0xA5A5A5A5 and 0xA5A5A55A, so a callback that copied one
  // over the other would be noticed.
  static constexpr DWORD kPattern = 0xA5A5A5A5u;
  wchar_t first[64];
  wchar_t second[64];
  DWORD first_size = kPattern;
  DWORD second_size = kPattern ^ 0xFFu;
  BOOL flag = 0x5A5A;

  // Neither fill character is zero, so even a lone terminator written to an empty string breaks
  // the pattern.
  Outputs() {
    for (wchar_t& c : first) c = L'\xA5A5';
    for (wchar_t& c : second) c = L'\x5A5A';
  }
  bool Untouched() const {
    for (wchar_t c : first)
      if (c != L'\xA5A5') return false;
    for (wchar_t c : second)
      if (c != L'\x5A5A') return false;
    return first_size == kPattern && second_size == (kPattern ^ 0xFFu);
  }
};

// Each case crashes a real puppet under the given image name, then checks the claim, the installer
// flag, the handle count, the outputs and the trace of one callback call.
TEST(OwnershipCallback, ClaimsSuiteCrashesAndLeavesEventNameAndCountsAlone) {
  struct Case {
    const wchar_t* image_name;
    const wchar_t* arguments;
    BOOL claimed;
    bool installer_flag;
  };
  // In order: the installer flag is only ever set.
  const Case cases[] = {
      {L"tavi.exe", L"--crash", TRUE, false},
      {L"other.exe", L"--crash", FALSE, false},
      {L"dezeravezozi.exe", L"--crash", TRUE, false},
      {L"setup.exe", L"--mutex --crash", TRUE, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::wstring image = PuppetAs(dir, c.image_name);
    ASSERT_FALSE(image.empty());
    host_play::DebuggedCrash crash;
    ASSERT_TRUE(crash.Start(image, c.arguments)) << host_play::Narrow(c.image_name);
    const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

    Outputs outputs;
    BOOL claimed = c.claimed ? FALSE : TRUE;  // the opposite, to see it written
    host_play::ScopedTraceCapture capture;
    // The first line a process writes, and the first the capture sees, open
    // objects that stay for later lines; let that happen before counting.
    ::OutputDebugStringW(L"warm-up\n");
    // Drops the warm-up line, so that the comparison below sees only what the callback writes.
    capture.clear();
    // Counted after the puppet and the capture are set up, so a difference can come only from the
    // callback.
    const size_t handles_before = CountOwnHandles();
    // The context argument points at outputs too. Its first member is the patterned text, so a
    // write through the context would also show.
    EXPECT_EQ(S_OK, OnOwnershipCallback(&outputs, &information, &claimed, outputs.first, &outputs.first_size,
                                        &outputs.second_size))
        << host_play::Narrow(c.image_name);
    EXPECT_EQ(handles_before, CountOwnHandles()) << host_play::Narrow(c.image_name);
    EXPECT_EQ(c.claimed, claimed) << host_play::Narrow(c.image_name);
    // The flag outlives a call, which is why the installer case comes last: placed earlier, it
    // would leave the flag set for rows that expect it clear.
    EXPECT_EQ(c.installer_flag, InstallerCrashFlag) << host_play::Narrow(c.image_name);
    EXPECT_TRUE(outputs.Untouched()) << host_play::Narrow(c.image_name);
    EXPECT_EQ(std::vector<std::wstring>{kOwnershipLine}, capture.lines()) << host_play::Narrow(c.image_name);
  }
}

TEST(OwnershipCallback, ProcessHandleWithoutAnIdIsNotClaimed) {
  // Zeroed, so hProcess is null and no process id can be had from it.
  WER_RUNTIME_EXCEPTION_INFORMATION information = {};
  information.dwSize = sizeof(information);
  Outputs outputs;
  // Starts as TRUE, so the check below passes only if the callback really writes FALSE.
  BOOL claimed = TRUE;
  EXPECT_EQ(S_OK, OnOwnershipCallback(nullptr, &information, &claimed, outputs.first, &outputs.first_size,
                                      &outputs.second_size));
  EXPECT_FALSE(claimed);
  EXPECT_TRUE(outputs.Untouched());
}

TEST(SignatureCallback, WritesItsTraceLineAndTouchesNothingForAnyIndex) {
  ScratchDir dir;
  const std::wstring image = PuppetAs(dir, L"drell.exe");
  ASSERT_FALSE(image.empty());
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(image, L"--crash"));
  const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  // The last two values are the largest signed 32-bit number and the one that reads as -1 when
  // signed, so a signed comparison or an array lookup by index would be put to the test.
  for (DWORD index : {0u, 1u, 2u, 31u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Outputs outputs;
    // A new capture for each index, so exactly one line is expected every time.
    host_play::ScopedTraceCapture capture;
    EXPECT_EQ(S_OK, OnSignatureCallback(&outputs, &information, index, outputs.first, &outputs.first_size,
                                        outputs.second, &outputs.second_size))
        << index;
    EXPECT_TRUE(outputs.Untouched()) << index;
    EXPECT_EQ(std::vector<std::wstring>{kSignatureLine}, capture.lines()) << index;
  }
  // Nothing is read either: null everywhere is as good as anything.
  EXPECT_EQ(S_OK, OnSignatureCallback(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST(DllMainBody, WritesOnlyItsTraceLine) {
  host_play::ScopedTraceCapture capture;
  OnDllMain(DLL_THREAD_ATTACH, nullptr);
  OnDllMain(DLL_THREAD_DETACH, nullptr);
  // Two different reasons give the same text twice: the line does not depend on the reason, and
  // one is written per call.
  EXPECT_EQ((std::vector<std::wstring>{L"----DllMain:\tdllmain\n", L"----DllMain:\tdllmain\n"}), capture.lines());
}

}  // namespace
}  // namespace lumora::test
