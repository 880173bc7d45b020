/*
 * Builds the production Clock from steady-clock readings and real thread sleeps.
 */
#include "util/clock.h"

#include <thread>

namespace tv {

Clock Clock::system() {
  return Clock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
  };
}

}  // namespace tv
