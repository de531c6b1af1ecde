#include <windows.h>

#include "support/together.h"

#include <utility>
#include <vector>

#include "common/scoped_resource.h"

namespace lumora::test {

void ArrivalGate::ArriveAndWait() {
  if (::InterlockedIncrement(&arrived_) >= count_) {
    ::InterlockedExchange(&open_, 1);
    return;
  }
  const ULONGLONG give_up = ::GetTickCount64() + 30000;
  // A plain read: a locked one from every waiting thread would fight over
  // the line and spread their leaving.
  for (unsigned spins = 0; open_ == 0; ++spins) {
    YieldProcessor();
    // On a busy machine a waiting thread must not keep the last one from
    // being scheduled at all.
    if (spins % 65536 == 65535) {
      ::Sleep(0);
      if (::GetTickCount64() > give_up) {
        ::InterlockedExchange(&broken_, 1);
        return;
      }
    }
  }
}

void ArrivalGate::Break() {
  ::InterlockedExchange(&broken_, 1);
  ::InterlockedExchange(&open_, 1);
}

namespace {

struct Work {
  ArrivalGate* gate;
  DWORD duration_ms;
  const std::function<bool(int)>* step;
  int index;
};

DWORD WINAPI RunSteps(LPVOID parameter) {
  const Work& work = *static_cast<const Work*>(parameter);
  work.gate->ArriveAndWait();
  if (work.gate->broken()) return 1;
  const ULONGLONG end = ::GetTickCount64() + work.duration_ms;
  while (::GetTickCount64() < end && (*work.step)(work.index)) {
  }
  return 0;
}

}  // namespace

bool RunTogether(int threads, DWORD duration_ms, const std::function<bool(int)>& step) {
  ArrivalGate gate(threads);
  std::vector<Work> work(threads);
  std::vector<ScopedHandle> handles;
  for (int i = 0; i < threads; ++i) {
    work[i] = Work{&gate, duration_ms, &step, i};
    ScopedHandle thread(::CreateThread(nullptr, 0, &RunSteps, &work[i], 0, nullptr));
    if (!thread) break;
    handles.push_back(std::move(thread));
  }
  bool all = handles.size() == static_cast<size_t>(threads);
  // The gate can never open: the threads waiting at it leave without a step.
  if (!all) gate.Break();
  for (const ScopedHandle& thread : handles) {
    DWORD code = 1;
    if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeThread(thread.get(), &code) ||
        code != 0)
      all = false;
  }
  return all && !gate.broken();
}

}  // namespace lumora::test
