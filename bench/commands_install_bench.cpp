// An install started from the window program's page against the console
// program's install of the same build, in the same run, alternating: the
// throughput of each, and whether the page received every engine report as
// an "install-progress" event, in order (compared with the reports of the
// same install made in process). The like-for-like figure is the engine's
// own time, which both programs report in their summary; the whole install
// adds, for the console, its process start (the token from the keyring) and
// exit, and for the window the page's call and the final event. Built with
// the tests, since it drives the page through WebDriver.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "app/game.h"
#include "support.h"
#include "testing/test_app.h"
#include "window_driver.h"

using namespace tv;
using namespace tv::window_test;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  // "hidden": the page is not drawn during the install, which shows what
  // drawing it costs the engine on a shared machine.
  const bool hidden = argc > 3 && std::string_view(argv[3]) == "hidden";
  testing::TempDir tmp;
  e2e::Tree files;
  for (std::size_t i = 0; i < 16; ++i) files[fmt::format("Data/{:02}.pak", i)] = e2e::random_bytes(mib * 65536, i + 1);
  e2e::write_tree(tmp / "src", files);
  json::Value made = e2e::make_build(tmp / "src", tmp / "store", "1.0.0");
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  e2e::Devserver server(tmp / "server", e2e::server_config(tmp / "store", "1.0.0"));
  VirtualDisplay display(tmp / "display");

  // The engine's reports of the same install, made in process.
  std::vector<std::string> reports;
  {
    App app = testing::test_app(tmp / "inproc", std::make_shared<platform::MemoryCredentialVault>(), 600s);
    app.api.base_url = server.base();
    auto r = install_channel_build(app, std::nullopt, false, std::make_shared<InstallControl>(),
                                   [&](const InstallProgress& p) {
                                     reports.push_back(fmt::format("{}/{}/{}", phase_name(p.phase), p.done_bytes, p.files_done));
                                   });
    if (!r) throw std::runtime_error(r.error().report());
  }

  // Per round: the whole operation as the player waits for it, and the
  // engine's own time from the summary, which both programs measure alike
  // (the console's from its JSON on stdout, the window's from "install-done").
  std::vector<double> console_wall, console_engine, window_wall, window_engine;
  std::size_t events_seen = 0;
  bool same_sequence = true, never_back = true;
  for (int round = 0; round < rounds; ++round) {
    {
      e2e::CliEnv env(tmp / fmt::format("cli{}", round));
      auto t0 = std::chrono::steady_clock::now();
      e2e::RunResult r = e2e::run_cli({"install"}, env, 600s);
      if (r.code != 0) throw std::runtime_error("console install failed: " + r.err);
      console_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      console_engine.push_back(std::stod(e2e::parse_json(r.out).find("seconds")->as_number().text));
      std::printf("round %d: console engine %.2f s, whole %.2f s\n", round, console_engine.back(), console_wall.back());
    }
    {
      Window w(tmp / "out", launcher_env(display, tmp / fmt::format("win{}", round)));
      json::Value got = w.execute_async(R"(
        const done = arguments[arguments.length - 1];
        const seen = [];
        const payload = (e) => typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload;
        (async () => {
          await window.thornvale.listen('install-progress', (e) => {
            const p = payload(e); seen.push(p.phase + '/' + p.done_bytes + '/' + p.files_done);
          });
          let t0 = 0;
          const end = (e) => done({ms: performance.now() - t0, seen, last: e.event, outcome: payload(e)});
          await window.thornvale.listen('install-done', end);
          await window.thornvale.listen('install-error', end);
          if (arguments[0]) document.documentElement.style.display = 'none';
          t0 = performance.now();
          await window.thornvale.invoke('start_install', {verify: false});
        })();)",
                                       json::Array{hidden});
      if (got.find("last")->as_string() != "install-done") throw std::runtime_error("the window's install failed");
      window_wall.push_back(std::stod(got.find("ms")->as_number().text) / 1000);
      window_engine.push_back(std::stod(got.find("outcome")->find("seconds")->as_number().text));
      std::printf("round %d: window engine %.2f s, whole %.2f s\n", round, window_engine.back(), window_wall.back());
      std::vector<std::string> seen;
      for (const json::Value& s : got.find("seen")->as_array()) seen.push_back(s.as_string());
      events_seen = seen.size();
      // Download completions may come in another order from run to run; the
      // phases and the counts must not, and within a phase done_bytes and
      // files_done never go back.
      auto phases = [](const std::vector<std::string>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.substr(0, s.find('/')));
        return out;
      };
      same_sequence = same_sequence && phases(seen) == phases(reports) && seen.size() == reports.size();
      for (std::size_t i = 1; i < seen.size(); ++i) {
        auto fields = [](const std::string& s) {
          const auto a = s.find('/'), b = s.find('/', a + 1);
          return std::tuple(s.substr(0, a), std::stoull(s.substr(a + 1, b - a - 1)), std::stoull(s.substr(b + 1)));
        };
        auto [p0, d0, f0] = fields(seen[i - 1]);
        auto [p1, d1, f1] = fields(seen[i]);
        if (p0 == p1 && (d1 < d0 || f1 < f0)) never_back = false;
      }
    }
  }
  auto ratio = [](const std::vector<double>& console, const std::vector<double>& window) {
    std::vector<double> r;  // run by run, then the median
    for (std::size_t i = 0; i < console.size(); ++i) r.push_back(console[i] / window[i]);
    return median(r);
  };
  std::printf("build: %zu MiB in 16 files, %s chunks; %d rounds, medians; the page %s\n", mib,
              json::write_compact(*made.find("chunks")).c_str(), rounds, hidden ? "not drawn" : "drawn");
  std::printf("engine reports in process: %zu; install-progress events in the page: %zu; same phases in order: %s; "
              "no count goes back: %s\n",
              reports.size(), events_seen, same_sequence ? "yes" : "NO", never_back ? "yes" : "NO");
  auto mibs = [&](double s) { return bytes / s / 1048576; };
  std::printf("engine time (summary seconds): console %.2f s (%.0f MiB/s), window %.2f s (%.0f MiB/s)\n",
              median(console_engine), mibs(median(console_engine)), median(window_engine), mibs(median(window_engine)));
  std::printf("whole install: console process start to exit %.2f s; window start_install to install-done %.2f s\n",
              median(console_wall), median(window_wall));
  std::printf("window / console throughput, engine time: %.3f (goal >= 0.95)\n", ratio(console_engine, window_engine));
  std::printf("window / console throughput, whole install: %.3f\n", ratio(console_wall, window_wall));
  return same_sequence && never_back ? 0 : 1;
}
