#include "install/engine/workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tv::engine {
namespace {

// The first job, which the taker waits for, ends only once every job after
// it has ended: light jobs go on while a heavy one holds up the taker, as
// long as what waits to be taken weighs less than the budget.
TEST(OrderedWork, LightJobsGoOnBehindAHeavyOneTheTakerWaitsFor) {
  constexpr std::size_t kJobs = 40;
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t light_done = 0;
  bool waited_out = true;
  OrderedWork<std::size_t> work(
      kJobs, 3, 1,
      [&](std::size_t i) {
        std::unique_lock lock(mutex);
        if (i == 0) {
          // A generous bound only ends the test if the light jobs never run.
          waited_out = ended.wait_for(lock, std::chrono::seconds(60), [&] { return light_done == kJobs - 1; });
        } else {
          ++light_done;
          ended.notify_all();
        }
        return i;
      },
      [](std::size_t i) -> std::uint64_t { return i == 0 ? 1'000'000 : 10; }, 1'000);
  for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(work.take(i), i);
  EXPECT_TRUE(waited_out);
}

// A taker that falls behind holds the workers back to `ahead` results, and
// they go on as soon as it takes again; every result comes in its turn.
TEST(OrderedWork, WorkersWaitForATakerThatFallsBehindAndGoOnWhenItTakes) {
  constexpr std::size_t kJobs = 2000, kAhead = 3;
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> too_far{false};
  OrderedWork<std::size_t> work(kJobs, 4, kAhead, [&](std::size_t i) {
    if (started.fetch_add(1) + 1 > taken.load() + kAhead + 4) too_far = true;  // 4 workers, each one job past the limit at most
    return i;
  });
  for (std::size_t i = 0; i < kJobs; ++i) {
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(work.take(i), i);
    taken = i + 1;
  }
  EXPECT_FALSE(too_far);
}

}  // namespace
}  // namespace tv::engine
