#include "support/clock_readings.h"

namespace lumora::test {

ClockReadings::ClockReadings()
    : hook_(ThisModule(), [this](LPSYSTEMTIME time) {
        ++readings_;
        hook_.original()(time);
      }) {}

}  // namespace lumora::test
