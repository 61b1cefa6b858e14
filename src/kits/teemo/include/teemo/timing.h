#pragma once
// The kit's clock intervals and time-outs. Tests shorten them through a scoped override, so
// that stall and pause handling run in milliseconds.

#include <chrono>

#include "base/seam.h"

namespace teemo {

struct Timing {
  std::chrono::milliseconds progress_interval{500};
  std::chrono::milliseconds speed_interval{1000};
  // A connection that receives nothing for this long is dropped and its slice tried again.
  // Longer than the 31 s after which a caller's stall handling usually pauses and resumes.
  std::chrono::milliseconds read_timeout{60000};
  // Bound of one file-information request, connection included.
  std::chrono::milliseconds info_timeout{30000};
};

base::Seam<Timing>& TimingSeam();

}  // namespace teemo
