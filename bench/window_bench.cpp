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

// `window_bench events`: how long an event from a worker takes to reach the
// page while it animates. An install that cannot reach its server fails on
// its worker at once and emits "install-error"; the page times its
// start_install call's answer and the event, round after round.
int event_latency() {
  testing::TempDir tmp;
  VirtualDisplay display(tmp.path() / "display");
  EnvBlock env = launcher_env(display, tmp.path() / "data");
  set_env_entry(env, "THORNVALE_TEST_SERVER_PRODUCTION", "http://127.0.0.1:9");  // nothing answers there
  Window w(tmp.path() / "out", env);
  json::Value r = w.execute_async(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const lags = [];
      let heard = null;
      await window.thornvale.listen('install-error', () => { heard = performance.now(); });
      for (let i = 0; i < 40; ++i) {
        heard = null;
        const t = performance.now();
        await window.thornvale.invoke('start_install', { verify: false });
        while (heard === null) await new Promise((r) => setTimeout(r, 1));
        lags.push(heard - t);
        await new Promise((r) => setTimeout(r, 50));
      }
      lags.sort((a, b) => a - b);
      done([lags[20], lags[38], lags[39]]);
    })();)");
  auto ms = [&](int k) { return std::stod(r.as_array()[k].as_number().text); };
  std::printf("start_install to \"install-error\" over 40 rounds, the page drawn: median %.1f ms, 95th %.1f ms, max %.1f ms\n",
              ms(0), ms(1), ms(2));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "events") return event_latency();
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
    if (!painted.is_number()) throw std::runtime_error("no first paint: " + json::write_compact(painted));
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
      if (!trips.is_array()) throw std::runtime_error("the round trips failed: " + json::write_compact(trips));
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
