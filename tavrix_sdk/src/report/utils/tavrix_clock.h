#pragma once
// The telemetry library's sense of time, replaceable by tests so that back-off waits, the
// reload interval and the transport's cycle pause take no real time.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/seam.h"

namespace tavrix {

using ClockFn = std::function<int64_t()>;

// UTC milliseconds since 1970-01-01 (event times, failure stamps, the back-off test).
base::Seam<ClockFn>& SystemClockMsSeam();
// A steady clock in nanoseconds (the storage reload interval).
base::Seam<ClockFn>& SteadyClockNsSeam();
// The transport loop's pause between passes while running.
base::Seam<std::chrono::milliseconds>& TransportCycleSeam();
// How the loop sleeps that pause: waits on the wake event (a HANDLE) for `ms`, alertable or not.
using TransportSleepFn = std::function<void(void* wake_event, uint32_t ms, bool alertable)>;
base::Seam<TransportSleepFn>& TransportSleepSeam();

int64_t NowMs();
uint32_t NowSeconds();
int64_t SteadyNowNs();

}  // namespace tavrix
