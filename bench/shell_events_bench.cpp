// Events from a worker thread to the page through the shell: how many a
// second arrive, in order and none lost. Runs under a display (see
// window_bench.sh). Each round a task emits N progress-like events; the
// page counts them, checks their order and reports when the last arrives.
#include <brotli/encode.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the file whole and Brotli-compresses it at quality 5 in text mode. The buffer is sized to
// the encoder's bound plus slack, and `size` goes in as the buffer's room and comes back as the
// bytes written, which is what the final resize keeps.
std::vector<std::uint8_t> compressed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Shared by `start_round` and the command handler. `round` counts the rounds already reported,
// `rates` holds one events-per-second figure per round, and `ok` stays false once any round comes
// up short or out of order.
struct Bench {
  int events = 100'000;
  int rounds = 5;
  int round = 0;
  Clock::time_point start;
  std::vector<double> rates;
  bool ok = true;
};

// The clock starts before the task is spawned, so a round's time covers emitting as well as
// delivery. Each payload is built from `i`, so for i = 2 it carries doneBytes 6000 and
// downloadedBytes 2000, and only the last event has "last":true, which lets the page tell the
// round is over.
void start_round(const shell::AppHandle& app, Bench& b) {
  b.start = Clock::now();
  app.runtime().spawn([app, n = b.events] {
    for (int i = 0; i < n; ++i)
      app.emit("progress", fmt::format(R"({{"n":{},"phase":"downloading","build":"1.0.1","doneBytes":{},)"
                                        R"("totalBytes":305100120,"filesDone":3,"filesTotal":9,)"
                                        R"("bytesPerSecond":41000000,"downloadedBytes":{},"last":{}}})",
                                        i, i * 3000ull, i * 1000ull, i + 1 == n ? "true" : "false"));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "bench/shell_events";
  Bench b;
  if (argc > 2) b.events = std::stoi(argv[2]);
  const auto html = compressed(dir + "/index.html"), js = compressed(dir + "/bench.js");
  const shell::Asset docs[] = {{"/index.html", "text/html", html}, {"/bench.js", "text/javascript", js}};

  shell::Config config;
  config.product_name = "events bench";
  config.version = "0.0.0";
  config.identifier = "bench.shell.Events";
  config.windows.push_back({.label = "main", .url = "index.html", .title = "events", .width = 400, .height = 300});
  config.content_policy = "default-src 'self'";
  config.assets.documents = docs;
  config.capability = {{"main"}, true, {"event.listen"}};
  config.bridge_name = "bench";

  shell::Builder builder;
  builder.on_command([&b](shell::Call& call, const shell::AppHandle& app) {
    if (call.name == "ready") {
      call.responder.resolve("null");
      start_round(app, b);
      return true;
    }
    // Returning false leaves every command other than these two unhandled here.
    if (call.name != "round_done") return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - b.start).count();
    auto report = nlohmann::json::parse(call.args);
    // A round is good only if the page saw exactly `events` events and reports them in order.
    const bool good = report["received"] == b.events && report["inOrder"] == true;
    b.ok = b.ok && good;
    b.rates.push_back(b.events / seconds);
    std::printf("round %d: %d events in %.3f s = %.0f events/s, %s\n", b.round + 1, b.events, seconds,
                b.events / seconds, good ? "all in order" : "LOST OR OUT OF ORDER");
    call.responder.resolve("null");
    // The count goes up before the check, so with 5 rounds, rounds 1 to 4 each start the next
    // round and the fifth falls through to the summary.
    if (++b.round < b.rounds) {
      start_round(app, b);
      return true;
    }
    // Sorting lets index size/2 pick the median: with 5 rates that is index 2, the third fastest.
    std::sort(b.rates.begin(), b.rates.end());
    std::printf("median: %.0f events/s (goal: at least 20000, in order, none lost): %s\n", b.rates[b.rates.size() / 2],
                b.ok ? "every event arrived in order" : "FAILED");
    std::fflush(stdout);
    // `_Exit` ends the process from inside the handler, because `run` does not return here, and it
    // skips stdio flushing, which is why stdout is flushed just before.
    std::_Exit(b.ok ? 0 : 1);
  });
  auto shell = std::move(builder).build(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "shell_events_bench: %s\n", shell.error().c_str());
    return 1;
  }
  std::move(*shell).run();
}
