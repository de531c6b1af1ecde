// Threads that really meet. A race shows only while threads run the same
// code at the same moment; threads started one after another mostly run in
// turn. So every thread is created and has arrived at a gate before any is
// let go, and the work runs for a fixed time, not a fixed count, so that a
// quick thread cannot finish before a slow one begins.
#pragma once

#include <windows.h>

#include <functional>

namespace lumora::test {

// A one-use gate for `count` threads: each that arrives waits (spinning,
// so that all leave within a moment of each other) until the last one has
// arrived. A thread that waits 30 s in vain leaves anyway, and broken()
// then says so.
class ArrivalGate {
 public:
  explicit ArrivalGate(LONG count) : count_(count) {}
  ArrivalGate(const ArrivalGate&) = delete;
  ArrivalGate& operator=(const ArrivalGate&) = delete;

  void ArriveAndWait();
  void Break();  // lets every waiting thread go, broken
  LONG arrived() const { return arrived_; }
  bool broken() const { return broken_ != 0; }

 private:
  const LONG count_;
  volatile LONG arrived_ = 0;
  volatile LONG open_ = 0;
  volatile LONG broken_ = 0;
};

// Runs `step(thread_index)` over and over on `threads` threads of their own
// (CreateThread, as a WER host's threads are) for `duration_ms` from the
// moment the gate lets them all go, or until a step answers false. Answers
// false when the threads could not all be created or did not all arrive,
// and then has run no step at all, or not on every thread.
bool RunTogether(int threads, DWORD duration_ms, const std::function<bool(int)>& step);

}  // namespace lumora::test
