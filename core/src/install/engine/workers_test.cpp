#include "install/engine/workers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace tv::engine
