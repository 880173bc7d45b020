// A flood of page calls behind the core-state lock: N `get_view` calls go
// through the real dispatcher while the lock is held, as a long command holds
// it; then the lock is released. Reports the process's peak thread count and
// peak memory while the calls wait, and the time from the release until the
// last call is answered.
//
// With `install`, the calls come while a real install runs instead: a build
// of many small files from the reference server, paced by a bandwidth limit
// so that it lasts about `seconds`, started from the page's side of the
// shell (its messages, the main thread's turns), with the calls sent at an
// even pace over its first half. Reports each answer's wait, how many came
// before the install's end, and the threads.
//
//   shell_flood_bench [calls = 10000] [hold_ms = 2000]
//   shell_flood_bench install [calls = 5000] [files = 3001] [seconds = 20]
//   (install: TV_DEVSERVER names the reference server's program)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app_state.h"
#include "dispatcher.h"
#include "platform/credential_vault.h"
#include "support.h"
#include "test_backend.h"
#include "testing/test_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// Threads and anonymous memory of this process, as the kernel counts them.
struct Sample {
  long threads = 0;
  long anon_kib = 0;
  long rss_kib = 0;
};

Sample sample();

// Samples the process every millisecond until stopped; keeps the peaks.
class Sampler {
 public:
  Sampler() : thread_([this] {
      while (running_) {
        Sample s = sample();
        std::lock_guard lock(m_);
        peak_.threads = std::max(peak_.threads, s.threads);
        peak_.anon_kib = std::max(peak_.anon_kib, s.anon_kib);
        peak_.rss_kib = std::max(peak_.rss_kib, s.rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  Sample stop() {
    running_ = false;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex m_;
  Sample peak_;
  std::thread thread_;
};

Sample sample() {
  Sample s;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
    if (line.starts_with("Threads:")) s.threads = value();
    if (line.starts_with("RssAnon:")) s.anon_kib = value();
    if (line.starts_with("VmRSS:")) s.rss_kib = value();
  }
  return s;
}

}  // namespace

int flood_during_install(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "install") return flood_during_install(argc - 1, argv + 1);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int hold_ms = argc > 2 ? std::atoi(argv[2]) : 2'000;

  char folder[] = "/tmp/tv-flood-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  auto state = std::make_shared<tv::gui::AppState>(
      tv::create_app(std::nullopt, tv::AppServices{.vault = std::make_shared<tv::platform::MemoryCredentialVault>(), .data_dir = folder}));
  shell::testing::TestApp test = shell::testing::make_test_app({}, {.states = {{typeid(tv::gui::AppState), state}}});

  std::atomic<bool> sampling{true};
  Sample peak = sample();
  std::thread sampler([&] {
    while (sampling) {
      Sample s = sample();
      peak.threads = std::max(peak.threads, s.threads);
      peak.anon_kib = std::max(peak.anon_kib, s.anon_kib);
      peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::atomic<int> answered{0}, failed{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> last_seen{-1};
  Clock::time_point last_answer;
  std::mutex last_m;

  const Sample before = sample();
  auto install = state->core_app.lock();  // what a running install holds
  const Clock::time_point sent = Clock::now();
  for (int i = 0; i < calls; ++i) {
    shell::Call call{"get_view", "{}", "main",
                     shell::Responder(nullptr, [&, i](bool ok, std::string) {
                       if (!ok) ++failed;
                       // The lock serves its waiters in arrival order.
                       if (last_seen.exchange(i) > i) ++out_of_order;
                       std::lock_guard lock(last_m);
                       last_answer = Clock::now();
                       ++answered;
                     })};
    tv::gui::dispatch_command(call, test.app);
  }
  const double send_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const int answered_while_held = answered.load();
  const Clock::time_point released = Clock::now();
  install.unlock();

  while (answered.load() < calls) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test.app.runtime().wait_idle();
  sampling = false;
  sampler.join();

  std::lock_guard lock(last_m);
  const double drain_ms = std::chrono::duration<double, std::milli>(last_answer - released).count();
  fmt::print("calls                      {}\n", calls);
  fmt::print("sent in                    {:.1f} ms\n", send_ms);
  fmt::print("answered while held        {}\n", answered_while_held);
  fmt::print("threads before / peak      {} / {}\n", before.threads, peak.threads);
  fmt::print("anonymous memory peak      {:.1f} MiB (before {:.1f})\n", peak.anon_kib / 1024.0,
             before.anon_kib / 1024.0);
  fmt::print("resident memory peak       {:.1f} MiB\n", peak.rss_kib / 1024.0);
  fmt::print("release to last answer     {:.1f} ms\n", drain_ms);
  fmt::print("failed / out of order      {} / {}\n", failed.load(), out_of_order.load());
  std::filesystem::remove_all(folder);
  return failed.load() == 0 ? 0 : 1;
}

int flood_during_install(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5'000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 3'001;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 20;

  tv::testing::TempDir dir;
  // Small files of one chunk each, in folders of a hundred, as a game's
  // loose data: about 20 KiB each.
  tv::e2e::Tree tree;
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    std::string body = tv::e2e::random_bytes(16'384 + (i * 7919) % 8'192, static_cast<std::uint64_t>(i) + 1);
    total += body.size();
    tree[fmt::format("Data/{:03}/f{:05}.bin", i / 100, i)] = std::move(body);
  }
  tv::e2e::write_tree(dir / "src", tree);
  tv::e2e::make_build(dir / "src", dir / "store", "1.0.0");
  tv::e2e::Devserver server(dir / "server", tv::e2e::server_config(dir / "store", "1.0.0"));
  tv::e2e::AimThisProcess aimed(server);

  auto state = std::make_shared<tv::gui::AppState>(
      tv::testing::test_app(dir / "data", std::make_shared<tv::platform::MemoryCredentialVault>()));
  // Paced so that the install lasts about `seconds`.
  state->core_app.lock()->settings.bandwidth_limit = static_cast<std::uint64_t>(total / seconds);
  shell::Config config;
  config.capability = {{"main"}, true, {"event.listen"}};
  shell::testing::TestApp test = shell::testing::make_test_app(
      std::move(config), {.states = {{typeid(tv::gui::AppState), state}},
                          .handler = [](shell::Call& c, const shell::AppHandle& app) {
                            return tv::gui::dispatch_command(c, app);
                          }});
  for (const char* event : {"install-progress", "install-done", "install-error"}) test.listen(event);

  const Sample before = sample();
  Sampler sampler;
  // The main thread plays the window's main loop: it sends the page's
  // messages and runs what the workers hand it (answers, events).
  std::vector<Clock::time_point> sent(calls), answered_at(calls);
  std::atomic<int> answered{0}, failed{0}, busy_views{0};
  std::optional<Clock::time_point> ended;
  bool install_failed = false;
  std::size_t scripts_read = 0;  // the page's scripts looked through for the install's end
  auto pump = [&] {
    test.backend->pump();
    if (ended) return;
    const std::size_t scripts = test.backend->script_count();
    for (const auto& [name, payload] : test.events(scripts_read))
      if (name == "install-done" || name == "install-error") {
        ended = Clock::now();
        install_failed = name == "install-error";
      }
    scripts_read = scripts;
  };
  const Clock::time_point start = Clock::now();
  test.core->handle_message("main", true, R"({"cmd":"start_install","args":{"verify":false}})",
                            [](bool ok, std::string text) {
                              if (!ok) fmt::print(stderr, "start_install refused: {}\n", text);
                            });
  // Once the install holds the core state: the first progress event.
  while (test.events().empty()) std::this_thread::sleep_for(1ms);
  const Clock::time_point flood_start = Clock::now();
  const auto spacing = std::chrono::duration<double>(seconds / 2 / calls);
  for (int i = 0; i < calls; ++i) {
    while (Clock::now() < flood_start + std::chrono::duration_cast<Clock::duration>(spacing * i)) {
      pump();
      std::this_thread::sleep_for(100us);
    }
    sent[i] = Clock::now();
    test.core->handle_message("main", true, R"({"cmd":"get_view"})", [&, i](bool ok, std::string text) {
      answered_at[i] = Clock::now();
      if (!ok) ++failed;
      else if (text.find(R"("busy":true)") != std::string::npos) ++busy_views;
      ++answered;
    });
  }
  const Clock::time_point limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds * 3)) + 30s;
  while ((answered.load() < calls || !ended) && Clock::now() < limit) {
    pump();
    std::this_thread::sleep_for(200us);
  }
  const Sample peak = sampler.stop();

  std::vector<double> waits;
  int before_end = 0;
  for (int i = 0; i < calls; ++i) {
    if (answered_at[i] == Clock::time_point{}) continue;
    waits.push_back(std::chrono::duration<double, std::milli>(answered_at[i] - sent[i]).count());
    before_end += ended && answered_at[i] < *ended;
  }
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, std::size_t(q * waits.size()))]; };
  const double install_s = ended ? std::chrono::duration<double>(*ended - start).count() : -1;
  fmt::print("files / bytes              {} / {:.1f} MB\n", files, total / 1e6);
  fmt::print("install                    {} in {:.1f} s\n", ended ? (install_failed ? "failed" : "done") : "not ended",
             install_s);
  fmt::print("calls sent over            {:.1f} s\n", std::chrono::duration<double>(sent.back() - flood_start).count());
  fmt::print("answered                   {} of {} ({} before the install's end, {} with busy set)\n",
             answered.load(), calls, before_end, busy_views.load());
  fmt::print("wait for an answer         median {:.1f} ms, 99th {:.1f} ms, most {:.1f} ms\n", at(0.5), at(0.99),
             waits.empty() ? 0.0 : waits.back());
  fmt::print("threads before / peak      {} / {}\n", before.threads, peak.threads);
  fmt::print("anonymous memory peak      {:.1f} MiB (before {:.1f})\n", peak.anon_kib / 1024.0,
             before.anon_kib / 1024.0);
  test.app.runtime().wait_idle();
  return failed.load() == 0 && answered.load() == calls && ended && !install_failed ? 0 : 1;
}
