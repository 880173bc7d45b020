// Time as the launcher's waits see it. The install engine, the object
// fetcher and the console's progress printer all take one; tests replace it
// so that pauses, pacing, retry waits and the printer's second pass without
// sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace tv {

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The steady clock and a real sleep.
  static Clock system();
};

}  // namespace tv
