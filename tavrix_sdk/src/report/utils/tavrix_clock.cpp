#include "report/utils/tavrix_clock.h"

#include <windows.h>

namespace tavrix {

// Function-local objects: the library is also entered through the executable's exports by
// a program that loaded it, where no static constructor of this image has run.
base::Seam<ClockFn>& SystemClockMsSeam() {
  static base::Seam<ClockFn> seam([] {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  });
  return seam;
}

base::Seam<ClockFn>& SteadyClockNsSeam() {
  static base::Seam<ClockFn> seam([] {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
  });
  return seam;
}

base::Seam<std::chrono::milliseconds>& TransportCycleSeam() {
  static base::Seam<std::chrono::milliseconds> seam(std::chrono::milliseconds(300));
  return seam;
}

base::Seam<TransportSleepFn>& TransportSleepSeam() {
  static base::Seam<TransportSleepFn> seam([](void* wake_event, uint32_t ms, bool alertable) {
    ::WaitForSingleObjectEx(static_cast<HANDLE>(wake_event), ms, alertable ? TRUE : FALSE);
  });
  return seam;
}

int64_t NowMs() { return SystemClockMsSeam().Get()(); }
uint32_t NowSeconds() { return static_cast<uint32_t>(NowMs() / 1000); }
int64_t SteadyNowNs() { return SteadyClockNsSeam().Get()(); }

}  // namespace tavrix
