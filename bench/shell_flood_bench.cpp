// A flood of page calls behind a running install: N `get_view` calls go
// through the real dispatcher while the core-state lock is held, as an
// install holds it from its start to its end; then the lock is released.
// Reports the process's peak thread count and peak memory while the calls
// wait, and the time from the release until the last call is answered.
//
//   shell_flood_bench [calls = 10000] [hold_ms = 2000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app_state.h"
#include "dispatcher.h"
#include "platform/credential_vault.h"
#include "test_backend.h"
#include "app/app.h"

namespace {

using Clock = std::chrono::steady_clock;

// Threads and anonymous memory of this process, as the kernel counts them.
struct Sample {
  long threads = 0;
  long anon_kib = 0;
  long rss_kib = 0;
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

int main(int argc, char** argv) {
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
