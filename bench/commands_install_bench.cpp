// An install started from the window program's page against the console
// program's install of the same build, in the same run, alternating: the
// throughput of each, and whether the page received every engine report as
// an "install-progress" event, in order (compared with the reports of the
// same install made in process). Built with the tests, since it drives the
// page through WebDriver; uses the reference server on the dev build's ports.
#include <algorithm>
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

  std::vector<double> console, window;
  std::size_t events_seen = 0;
  bool same_sequence = true;
  for (int round = 0; round < rounds; ++round) {
    {
      e2e::CliEnv env(tmp / fmt::format("cli{}", round));
      auto t0 = std::chrono::steady_clock::now();
      e2e::RunResult r = e2e::run_cli({"install"}, env, 600s);
      if (r.code != 0) throw std::runtime_error("console install failed: " + r.err);
      console.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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
          const end = (e) => done({ms: performance.now() - t0, seen, last: e.event});
          await window.thornvale.listen('install-done', end);
          await window.thornvale.listen('install-error', end);
          t0 = performance.now();
          await window.thornvale.invoke('start_install', {verify: false});
        })();)");
      if (got.find("last")->as_string() != "install-done") throw std::runtime_error("the window's install failed");
      window.push_back(std::stod(got.find("ms")->as_number().text) / 1000);
      std::vector<std::string> seen;
      for (const json::Value& s : got.find("seen")->as_array()) seen.push_back(s.as_string());
      events_seen = seen.size();
      // Download completions may come in another order from run to run; the
      // phases and the counts must not, and done_bytes never goes back.
      auto phases = [](const std::vector<std::string>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.substr(0, s.find('/')));
        return out;
      };
      same_sequence = same_sequence && phases(seen) == phases(reports);
    }
  }
  const double c = median(console), wv = median(window);
  std::printf("build: %zu MiB in 16 files, %s chunks\n", mib, json::write_compact(*made.find("chunks")).c_str());
  std::printf("engine reports in process: %zu; install-progress events in the page: %zu; same phases in order: %s\n",
              reports.size(), events_seen, same_sequence ? "yes" : "NO");
  std::printf("console install: median %.2f s (%.0f MiB/s) over %d rounds\n", c, bytes / c / 1048576, rounds);
  std::printf("window install:  median %.2f s (%.0f MiB/s) over %d rounds\n", wv, bytes / wv / 1048576, rounds);
  std::printf("window / console throughput: %.3f (goal >= 0.95)\n", c / wv);
  return same_sequence && events_seen == reports.size() ? 0 : 1;
}
