// Throughput of the content-defined chunker: the cut search on data in
// memory, the streaming cutter over memory (which adds the buffer refills),
// and a 1 GB file read through the page cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "install/chunker.h"

namespace {

// Incompressible test data from splitmix64; the chunker's speed does not
// depend on where the bytes come from.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

const std::vector<std::uint8_t>& memory_data() {
  static const auto data = random_bytes(std::size_t{256} << 20, 1);
  return data;
}

void BM_CutInMemory(benchmark::State& state) {
  const auto& data = memory_data();
  std::size_t chunks = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size();) {
      at += tv::fastcdc_cut(data.data() + at, data.size() - at);
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["avg_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations() * data.size()) / static_cast<double>(chunks));
}
BENCHMARK(BM_CutInMemory)->Unit(benchmark::kMillisecond);

void BM_CutStreamFromMemory(benchmark::State& state) {
  const auto& data = memory_data();
  for (auto _ : state) {
    std::size_t at = 0;
    auto r = tv::cut_stream(
        [&](std::span<std::uint8_t> into) -> tv::Result<std::size_t> {
          const std::size_t n = std::min(into.size(), data.size() - at);
          std::memcpy(into.data(), data.data() + at, n);
          at += n;
          return n;
        },
        [](std::uint64_t, std::span<const std::uint8_t> bytes) { benchmark::DoNotOptimize(bytes.data()); });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CutStreamFromMemory)->Unit(benchmark::kMillisecond);

// A 1 GB file in /tmp, written before the timing starts (so it sits in the
// page cache) and deleted afterwards.
void BM_CutFile1G(benchmark::State& state) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tv-chunker-bench-" + std::to_string(::getpid()) + ".bin");
  constexpr std::size_t kSize = std::size_t{1} << 30;
  {
    std::ofstream out(path, std::ios::binary);
    const auto& block = memory_data();
    for (std::size_t written = 0; written < kSize; written += block.size()) {
      // Vary each block so that the file does not repeat itself every 256 MiB.
      auto copy = block;
      copy[written / block.size()] ^= 0xff;
      out.write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
    }
  }
  for (auto _ : state) {
    auto r = tv::cut_file(path, [](std::uint64_t, std::span<const std::uint8_t> bytes) {
      benchmark::DoNotOptimize(bytes.data());
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CutFile1G)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
