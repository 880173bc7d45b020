// The real window program under a display: the time from its start to the
// page's first paint, and the round trip of a command called from the page
// on an idle program. Built with the tests (it drives the program through
// the WebDriver automation that only those builds allow); window_bench.sh
// runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "window_driver.h"

using namespace tv;
using namespace tv::window_test;

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::stoi(argv[1]) : 5;
  // "hidden": the page is not drawn while the round trips are timed, which
  // shows what its drawing costs them.
  const bool hidden = argc > 2 && std::string_view(argv[2]) == "hidden";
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
        if (arguments[0]) document.documentElement.style.display = 'none';
        (async () => {
          // The page's clock ticks in whole milliseconds, too coarse for one
          // call: the calls are timed ten at a time, one after the other, and
          // the median is that of the groups' means.
          const groups = [];
          const start = performance.now();
          for (let g = 0; g < 300; ++g) {
            const t = performance.now();
            for (let k = 0; k < 10; ++k) await window.thornvale.invoke('get_view');
            groups.push((performance.now() - t) / 10);
          }
          const mean = (performance.now() - start) / 3000;
          groups.sort((a, b) => a - b);
          done([groups[150], groups[297], mean]);
        })();)",
                                         json::Array{hidden});
      auto ms = [&](int k) { return std::stod(trips.as_array()[k].as_number().text); };
      std::printf(
          "get_view round trip over 3000 calls in groups of 10, the page %s: median %.2f ms, 99th percentile of "
          "the groups %.2f ms, mean %.3f ms (goal: median <= 1 ms)\n",
          hidden ? "not drawn" : "drawn", ms(0), ms(1), ms(2));
    }
  }
  std::sort(paints.begin(), paints.end());
  std::printf("start to first paint over %d starts: median %.0f ms (min %.0f, max %.0f)\n", starts,
              paints[paints.size() / 2], paints.front(), paints.back());
}
