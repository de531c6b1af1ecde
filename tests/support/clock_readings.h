// Readings of the local clock made from this test program, counted while in
// scope (of the module's work, only naming a dump reads it).
#pragma once

#include <windows.h>

#include "support/import_hook.h"

namespace lumora::test {

class ClockReadings {
 public:
  ClockReadings();
  ClockReadings(const ClockReadings&) = delete;
  ClockReadings& operator=(const ClockReadings&) = delete;

  bool installed() const { return hook_.installed(); }
  int count() const { return readings_; }

 private:
  int readings_ = 0;
  ScopedImportHook<&::GetLocalTime> hook_;
};

}  // namespace lumora::test
