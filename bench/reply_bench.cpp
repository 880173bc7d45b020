// Reading an API reply once its bytes have arrived, as the client does: the
// JSON tree, the collapse of repeated members, then the record. The reply is
// a status record padded with many members the record skips (and a repeated
// "account"), as a hostile or broken server might send it.
#include <benchmark/benchmark.h>

#include <string>

#include "api/records.h"
#include "util/json.h"

namespace {

std::string status_reply(std::int64_t extra_keys) {
  std::string out = R"({"account":null,"channels":["release"])";
  for (std::int64_t i = 0; i < extra_keys; ++i) out += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  out += R"(,"account":{"id":"acc-1","email":"p@example.com","displayName":null,"verified":true}})";
  return out;
}

void BM_ReadStatusReply(benchmark::State& state) {
  const std::string text = status_reply(state.range(0));
  for (auto _ : state) {
    auto parsed = tv::json::parse(text);
    auto status = tv::read_status(tv::json::collapse_repeated_keys(std::move(*parsed)));
    if (!status) state.SkipWithError("the reply did not decode");
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReadStatusReply)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
