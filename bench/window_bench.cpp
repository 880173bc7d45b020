// The real window program under a display: the time from its start to the
// page's first paint, and the round trip of a command called from the page
// on an idle program. Built with the tests (it drives the program through
// the WebDriver automation that only those builds allow); window_bench.sh
// runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "window_driver.h"

using namespace tv;
using namespace tv::window_test;

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::stoi(argv[1]) : 5;
  testing::TempDir tmp;
  VirtualDisplay display(tmp.path() / "display");

  std::vector<double> paints;
  for (int i = 0; i < starts; ++i) {
    const double t0 =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    Window w(tmp.path() / "out", launcher_env(display, tmp.path() / "data"));
    // The first contentful paint, in the page's clock since 1970.
    json::Value painted = w.execute_async(R"(
      const done = arguments[arguments.length - 1];
      const find = () => performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
      const poll = () => { const e = find(); if (e) done(performance.timeOrigin + e.startTime); else setTimeout(poll, 5); };
      poll();)");
    paints.push_back(std::stod(painted.as_number().text) - t0);

    if (i == 0) {
      json::Value trips = w.execute_async(R"(
        const done = arguments[arguments.length - 1];
        (async () => {
          // The page's clock ticks in whole milliseconds, so the median of
          // single calls is coarse; the mean over the run is exact.
          const times = [];
          const start = performance.now();
          for (let k = 0; k < 2000; ++k) {
            const t = performance.now();
            await window.thornvale.invoke('get_view').catch(() => {});
            times.push(performance.now() - t);
          }
          const mean = (performance.now() - start) / 2000;
          times.sort((a, b) => a - b);
          done([times[1000], times[1980], mean]);
        })();)");
      auto ms = [&](int k) { return std::stod(trips.as_array()[k].as_number().text); };
      std::printf(
          "get_view round trip over 2000 calls: median %.0f ms (page clock in whole ms), 99th percentile %.0f ms, "
          "mean %.3f ms (goal: median <= 1 ms)\n",
          ms(0), ms(1), ms(2));
    }
  }
  std::sort(paints.begin(), paints.end());
  std::printf("start to first paint over %d starts: median %.0f ms (min %.0f, max %.0f)\n", starts,
              paints[paints.size() / 2], paints.front(), paints.back());
}
