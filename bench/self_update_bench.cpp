// The launcher's memory while a self-update downloads: a loopback server
// offers an update of N MiB (under the 512 MiB download bound) whose
// signature does not verify. The update is fetched twice: held in memory
// whole, as the updater once downloaded it (the feed is still read that
// way), and through the updater as it downloads now, to a file beside the
// executable. Reports the peak anonymous memory of each.
//
//   self_update_bench [MiB = 400]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/test_server.h"
#include "testing/test_support.h"
#include "updater/fetch.h"
#include "updater/test_keys.h"
#include "updater/updater.h"
#include "util/codec.h"

namespace {

long anon_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
  return 0;
}

// The peak anonymous memory while `work` runs, in MiB.
template <typename F>
double peak_mib(F work) {
  std::atomic<bool> running{true};
  long peak = anon_kib();
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak, anon_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  running = false;
  sampler.join();
  return peak / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tv;
  const std::uint64_t size = std::uint64_t(argc > 1 ? std::atoi(argv[1]) : 400) << 20;
  testing::TempDir dir;
  const updater::testing::MinisignKeys keys = updater::testing::make_minisign_keys(dir / "keys");
  testing::write_file(dir / "small", "not the update");
  const std::string signature = updater::testing::minisign_sign(keys, dir / "small", updater::testing::SignatureForm::Prehashed);

  testing::TestServer server;
  server.server.Get("/update", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
      static const std::string block(1 << 16, 'x');
      return sink.write(block.data(), std::min<std::size_t>(length, block.size()));
    });
  });
  server.start();
  const std::string url = server.base() + "/update";
  std::filesystem::create_directories(dir / "bin");
  const auto exe = dir / "bin" / "thornvale_launcher";
  testing::write_file(exe, "old");

  const double before = anon_kib() / 1024.0;
  std::uint64_t held = 0;
  const double in_memory = peak_mib([&] {
    auto body = updater::fetch(url, "the update", {std::uint64_t{512} << 20, std::chrono::minutes(5)});
    held = body ? body->size() : 0;
  });
  auto built = updater::Updater::build({{url}, keys.pubkey, "0.1.0"}, url);
  if (!built) return 1;
  std::string refused;
  const double to_file = peak_mib([&] {
    auto r = built->download_and_install({"0.2.0", url, base64_encode(as_bytes(signature))}, exe);
    refused = r ? "installed?" : r.error().message();
  });
  fmt::print("update offered              {} MiB\n", size >> 20);
  fmt::print("anonymous memory at start   {:.1f} MiB\n", before);
  fmt::print("held in memory whole        peak {:.1f} MiB ({} MiB read)\n", in_memory, held >> 20);
  fmt::print("streamed to a file          peak {:.1f} MiB ({})\n", to_file, refused);
  fmt::print("left beside the program     {}\n", testing::snapshot_tree(dir / "bin").size() - 1);
  return 0;
}
