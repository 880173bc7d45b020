#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "install/engine/file_io.h"
#include "install/engine/pacer.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

TEST(Pacer, WaitsUntilTheBytesReceivedFitTheLimit) {
  SteadyClock::time_point t0{};
  engine::Pacer pacer(t0);
  // 1,000,000 bytes at 1,000,000 B/s are due at 1 s; 0.2 s have passed.
  EXPECT_EQ(pacer.on_body(1'000'000, 1'000'000, t0 + milliseconds(200)), milliseconds(800));
  // The second body is due at 2 s, and the clock reads 1 s.
  EXPECT_EQ(pacer.on_body(1'000'000, 1'000'000, t0 + seconds(1)), seconds(1));
  // Already late: no wait.
  EXPECT_EQ(pacer.on_body(1'000'000, 1'000'000, t0 + seconds(5)), nanoseconds(0));
  // A raised limit applies to the whole total at once: 4 MB at 4 MB/s.
  EXPECT_EQ(pacer.on_body(1'000'000, 4'000'000, t0 + milliseconds(500)), milliseconds(500));
  // No limit, no wait, but the bytes still count.
  EXPECT_EQ(pacer.on_body(1'000'000, 0, t0), nanoseconds(0));
  EXPECT_EQ(pacer.received_bytes(), 5'000'000u);
  // A clock that reads earlier than the start counts as no time passed.
  EXPECT_EQ(pacer.on_body(0, 5'000'000, t0 - seconds(3)), seconds(1));
}

TEST(Pacer, RateIsTheCounterPerSecondWithAFloorOfOneMillisecond) {
  SteadyClock::time_point t0{};
  engine::Pacer pacer(t0);
  EXPECT_EQ(pacer.rate(3'000'000, t0 + seconds(2)), 1'500'000u);
  EXPECT_EQ(pacer.rate(1'000, t0), 1'000'000u);
  EXPECT_EQ(pacer.rate(1'000, t0 - seconds(1)), 1'000'000u);
  EXPECT_EQ(pacer.rate(7, t0 + milliseconds(2'500)), 2u);
  EXPECT_EQ(engine::Pacer::saturate(1.8446744073709552e19), UINT64_MAX);
  EXPECT_EQ(engine::Pacer::saturate(-1), 0u);
  EXPECT_EQ(engine::Pacer::saturate(std::nan("")), 0u);
  EXPECT_EQ(engine::Pacer::saturate(2.9), 2u);
}

// Chunks of equal length and incompressible bytes give bodies of equal
// length, so the waits are the multiples of one body's time whatever order
// the 8 downloads take.
struct EvenChunks {
  static constexpr std::size_t kChunk = 300'000, kChunks = 12;
  FakeContent server;
  Manifest m = make_build(
      "b1", {{"a.bin", random_bytes(kChunk * kChunks, 3), std::vector<std::size_t>(kChunks, kChunk)}}, server);
  std::uint64_t body = server.object(chunk_key(m.files[0].chunks[0].hash)).size();

  // The n-th body received waits n bodies' time at 1,000,000 B/s.
  void expect_paced(std::vector<nanoseconds> waits) {
    for (auto& c : m.files[0].chunks) ASSERT_EQ(server.object(chunk_key(c.hash)).size(), body);
    std::sort(waits.begin(), waits.end());
    ASSERT_EQ(waits.size(), kChunks);
    for (std::size_t n = 1; n <= kChunks; ++n) {
      double due = static_cast<double>(n * body) / 1e6;
      EXPECT_NEAR(std::chrono::duration<double>(waits[n - 1]).count(), due, 1e-6) << n;
    }
  }
};

// Writers never wait for a batch: it runs on its own thread, one at a time,
// and the end waits only for the one under way.
TEST(WriteBehind, OneBatchAtATimeBesideTheWriters) {
  std::atomic<int> batches{0}, running{0}, overlapped{0};
  {
    engine::WriteBehind behind(
        [&] {
          if (running.fetch_add(1) > 0) overlapped.fetch_add(1);
          std::this_thread::sleep_for(milliseconds(2));
          running.fetch_sub(1);
          batches.fetch_add(1);
        },
        100);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) behind.wrote(10);
      });
    for (auto& w : writers) w.join();
    // The batches run on their own thread: one begins without the writers.
    for (auto until = SteadyClock::now() + seconds(10); batches.load() == 0 && SteadyClock::now() < until;)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_GE(batches.load(), 1);
    EXPECT_LE(batches.load(), 200);  // one per 100 bytes at the most
  }
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(running.load(), 0);

  {
    engine::WriteBehind idle([&] { batches.fetch_add(1000); }, 100);
    idle.wrote(99);  // short of a batch: none runs
  }
  EXPECT_LT(batches.load(), 1000);
}

TEST(Downloading, PacingWaitsFollowTheTotalReceived) {
  testing::TempDir tmp;
  EvenChunks b;
  std::mutex mutex;
  std::vector<nanoseconds> waits;
  RunOptions opts;
  opts.control->bandwidth_limit = 1'000'000;
  SteadyClock::time_point t0 = SteadyClock::now();
  opts.hooks.clock.now = [t0] { return t0; };  // time stands still: every wait is the whole due time
  opts.hooks.clock.sleep = [&](nanoseconds d) {
    std::lock_guard lock(mutex);
    waits.push_back(d);
  };
  InstallRun run = run_install(tmp / "game", b.m, b.server, opts);
  ASSERT_TRUE(run.result) << run.result.error().report();
  b.expect_paced(waits);
  // With no time passed the rate is the counter over one millisecond.
  std::uint64_t last_rate = 0;
  for (auto& p : run.reports)
    if (p.phase == InstallPhase::Downloading) last_rate = p.bytes_per_second;
  EXPECT_EQ(last_rate, EvenChunks::kChunk * EvenChunks::kChunks * 1000);
}

// A pause of 3 s at the start of the phase: without it counted out, the
// first 3 s worth of bodies would come at full speed once it ends.
TEST(Downloading, TimeSpentPausedIsNoAllowanceForABurst) {
  testing::TempDir tmp;
  EvenChunks b;
  std::mutex mutex;
  std::condition_variable released;
  int waiting = 0;
  std::vector<nanoseconds> waits;
  std::atomic<std::int64_t> clock_ns{0};
  RunOptions opts;
  opts.control->bandwidth_limit = 1'000'000;
  SteadyClock::time_point t0 = SteadyClock::now();
  // Time moves only by the pause; the pacing waits are recorded, not slept.
  opts.hooks.clock.now = [&] { return t0 + nanoseconds(clock_ns.load()); };
  opts.hooks.clock.sleep = [&](nanoseconds d) {
    std::unique_lock lock(mutex);
    if (d != milliseconds(200)) {
      waits.push_back(d);
      return;
    }
    // The pause ends once all 8 downloads wait in it, 3 s later.
    if (++waiting == 8) {
      clock_ns += nanoseconds(seconds(3)).count();
      opts.control->paused = false;
      released.notify_all();
    }
    released.wait(lock, [&] { return waiting >= 8; });
  };
  opts.on_report = [](const InstallProgress& p, InstallControl& ctl) {
    if (p.phase == InstallPhase::Indexing) ctl.paused = true;
  };
  InstallRun run = run_install(tmp / "game", b.m, b.server, opts);
  ASSERT_TRUE(run.result) << run.result.error().report();
  b.expect_paced(waits);
}

TEST(Downloading, NoLimitNeverWaits) {
  testing::TempDir tmp;
  FakeContent server;
  Manifest m = make_build("b1", {{"a.bin", random_bytes(2'000'000, 4)}}, server);
  RunOptions opts;
  std::atomic<int> sleeps{0};
  opts.hooks.clock.sleep = [&](nanoseconds) { ++sleeps; };
  InstallRun run = run_install(tmp / "game", m, server, opts);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(sleeps.load(), 0);
}

// Eight requests are in flight together, never a ninth: each holds until
// the eighth has begun (a generous bound only ends the test if that never
// happens).
TEST(Downloading, EightFetchesInFlightAndNoMore) {
  testing::TempDir tmp;
  FakeContent server;
  Manifest m = make_build("b1", {{"a.bin", random_bytes(20 * 10'000, 5), std::vector<std::size_t>(20, 10'000)}},
                          server);
  std::mutex mutex;
  std::condition_variable all_in;
  int in_flight = 0, most = 0;
  bool stuck = false;
  server.fault = [&](const std::string&) -> std::optional<Result<std::string>> {
    std::unique_lock lock(mutex);
    most = std::max(most, ++in_flight);
    all_in.notify_all();
    if (!all_in.wait_for(lock, seconds(60), [&] { return most >= 8; })) stuck = true;
    --in_flight;
    return std::nullopt;
  };
  InstallRun run = run_install(tmp / "game", m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(most, 8);
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST(Downloading, OneMissingObjectFailsTheInstallAfterTheOthersAreStored) {
  testing::TempDir tmp;
  FakeContent server;
  auto content = random_bytes(4'000'000, 5);
  Manifest m = make_build("b1", {{"a.bin", content, std::vector<std::size_t>(10, 400'000)}}, server);
  std::string gone = chunk_key(m.files[0].chunks[4].hash);
  std::string saved = server.object(gone);
  server.put(gone, "");
  server.fault = [&](const std::string& key) -> std::optional<Result<std::string>> {
    if (key == gone) return fail("download " + key + " failed: HTTP 404 Not Found");
    return std::nullopt;
  };
  auto dir = tmp / "game";
  InstallRun run = run_install(dir, m, server);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "download " + gone + " failed: HTTP 404 Not Found");
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(run.count("downloading"), 9u);
  EXPECT_THAT(read_tree(dir), IsEmpty());
  EXPECT_FALSE(fs::exists(journal_path(dir)));

  // The next run fetches only what is still missing.
  server.fault = nullptr;
  server.put(gone, saved);
  server.clear_requests();
  InstallRun again = run_install(dir, m, server);
  ASSERT_TRUE(again.result) << again.result.error().report();
  EXPECT_THAT(server.requests(), ElementsAre(gone));
  EXPECT_EQ(testing::read_file(dir / "a.bin"), content);
  EXPECT_FALSE(fs::exists(chunks_dir(dir)));
}

struct BadObject {
  std::string name;
  std::function<std::string(const std::string& plain, const std::string& other_plain)> body;
  std::vector<std::string> chain;  // with {} for the hash
};

TEST(Downloading, ObjectsThatDoNotCheckOutAreNeverStored) {
  const std::vector<BadObject> cases = {
      {"cut inside its frame",
       [](const std::string& plain, const std::string&) {
         std::string z = compress(plain);
         return z.substr(0, z.size() / 2);
       },
       {"decompress chunk {}", "incomplete frame"}},
      {"not zstd at all", [](const std::string&, const std::string&) { return std::string(1000, 'x'); },
       {"decompress chunk {}", "*"}},
      {"another chunk of the same length",
       [](const std::string&, const std::string& other) { return compress(other); }, {"chunk {} did not check out"}},
      {"the right bytes and one more", [](const std::string& plain, const std::string&) { return compress(plain + "!"); },
       {"chunk {} did not check out"}},
      {"the right bytes and many more",
       [](const std::string& plain, const std::string& other) { return compress(plain + other); },
       {"chunk {} did not check out"}},
      {"too few bytes",
       [](const std::string& plain, const std::string&) { return compress(plain.substr(1)); },
       {"chunk {} did not check out"}},
      {"two frames that add up",
       [](const std::string& plain, const std::string&) {
         return compress(plain.substr(0, 1000)) + compress(plain.substr(1000));
       },
       {}},
  };
  for (const BadObject& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    FakeContent server;
    std::string plain = random_bytes(300'000, 6), other = random_bytes(300'000, 7);
    Manifest m = make_build("b1", {{"a.bin", plain}}, server);
    std::string hash = m.files[0].chunks[0].hash;
    server.put(chunk_key(hash), c.body(plain, other));
    auto dir = tmp / "game";
    // A ".part" left by an earlier run is simply overwritten.
    fs::create_directories(chunks_dir(dir));
    testing::write_file(chunks_dir(dir) / (hash + ".part"), "left over");

    InstallRun run = run_install(dir, m, server);
    if (c.chain.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().report();
      EXPECT_EQ(testing::read_file(dir / "a.bin"), plain);
      continue;
    }
    ASSERT_FALSE(run.result);
    const auto& chain = run.result.error().chain();
    ASSERT_GE(chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i)
      if (c.chain[i] != "*") {
        EXPECT_EQ(chain[i], fmt::format(fmt::runtime(c.chain[i]), hash));
      }
    EXPECT_FALSE(fs::exists(chunks_dir(dir) / hash));
    EXPECT_EQ(run.count("downloading"), 0u);
    EXPECT_THAT(read_tree(dir), IsEmpty());
  }
}

TEST(Downloading, SharedChunksAreFetchedOnceAndCountedPerFile) {
  testing::TempDir tmp;
  FakeContent server;
  std::string shared = random_bytes(300'000, 8);
  Manifest m = make_build("b1", {{"a.bin", shared}, {"b.bin", shared}, {"c.bin", shared + shared, {300'000, 300'000}}},
                          server);
  InstallRun run = run_install(tmp / "game", m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(run.result->downloaded_bytes, 300'000u);
  EXPECT_EQ(run.result->reused_bytes, 900'000u);
}

// A first install of many small files, each one chunk, in nested folders:
// every file is written whole into its folder, the copies that share a chunk
// too, programs get their execute bits as they are created, and a name that
// an earlier run left taken in the staging folder is replaced, not written
// through (another name of that file keeps its bytes).
TEST(Downloading, SmallFilesAreWrittenWholeIntoTheirFolders) {
#ifndef _WIN32
  testing::ScopedUmask umask(022);
#endif
  testing::TempDir tmp;
  FakeContent server;
  std::vector<FileSpec> files;
  for (int i = 0; i < 240; ++i)
    files.push_back({fmt::format("Content/Set{:02}/Deep/item{:03}.dat", i % 24, i),
                     random_bytes(500 + static_cast<std::size_t>(i) * 13, 100 + i)});
  files.push_back({"Content/copy-a.dat", "the same small file twice"});
  files.push_back({"Other/copy-b.dat", "the same small file twice"});
  files.push_back({"Bin/tool", std::string("\x7f" "ELF", 4) + random_bytes(3000, 7)});
  files.push_back({"Bin/run.sh", "#!/bin/sh\necho hi\n"});
  Manifest m = make_build("b1", files, server);
  const fs::path dir = tmp / "game";

  const fs::path outside = tmp / "outside.bin";
  testing::write_file(outside, "another name of this file keeps its bytes");
  const fs::path taken = join_manifest_path(staging_dir(dir), files[5].path);
  fs::create_directories(taken.parent_path());
  std::error_code linked;
  fs::create_hard_link(outside, taken, linked);

  InstallRun run = run_install(dir, m, server);
  ASSERT_TRUE(run.result) << run.result.error().report();
  EXPECT_EQ(read_tree(dir), tree_of(files));
  EXPECT_EQ(testing::read_file(outside), "another name of this file keeps its bytes");
  EXPECT_EQ(server.requests().size(), files.size() - 1);
  std::uint64_t unique = 0;
  for (std::size_t i = 0; i + 3 < files.size(); ++i) unique += files[i].content.size();
  unique += files.back().content.size() + files[files.size() - 2].content.size();
  EXPECT_EQ(run.result->downloaded_bytes, unique);

  // One report per chunk, the counter rising with each.
  std::vector<std::uint64_t> downloaded;
  for (const InstallProgress& r : run.reports)
    if (r.phase == InstallPhase::Downloading) downloaded.push_back(r.downloaded_bytes);
  ASSERT_EQ(downloaded.size(), files.size() - 1);
  EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
  EXPECT_EQ(downloaded.back(), unique);
#ifndef _WIN32
  EXPECT_EQ(testing::permission_bits(dir / "Bin/tool"), 0755u);
  EXPECT_EQ(testing::permission_bits(dir / "Bin/run.sh"), 0755u);
  EXPECT_EQ(testing::permission_bits(dir / "Content/copy-a.dat"), 0644u);
#endif
}

}  // namespace
}  // namespace tv
