#include "tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <thread>

namespace shell {
namespace {

// Waits until `pred` holds; the tests only ever wait for something that a
// correct implementation makes true, so no deadline is needed beyond ctest's.
template <typename F>
void wait_for(F pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(FairMutex, BlockedThreadsAreServedInArrivalOrder) {
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&order, i] { order.lock()->push_back(i); });
    // The next waiter starts only after this one has queued.
    wait_for([&] { return order.queued() == static_cast<std::uint64_t>(i) + 2; });
  }
  held.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(*order.lock(), expected);
}

TEST(FairMutex, WaitingTasksHoldNoThreadAndResumeInArrivalOrder) {
  // Far more waiters than workers: each is a queued continuation, so two
  // threads serve them all, in the order in which they asked.
  TaskRuntime runtime(2);
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock();
  constexpr int kWaiters = 10'000;
  for (int i = 0; i < kWaiters; ++i) order.lock_then(runtime, [i](auto guard) { guard->push_back(i); });
  EXPECT_EQ(order.queued(), kWaiters + 1u);
  EXPECT_EQ(runtime.workers(), 0u);  // nothing runs while the lock is held
  held.unlock();
  wait_for([&] { return order.queued() == 0; });
  runtime.wait_idle();
  EXPECT_LE(runtime.workers(), 2u);
  const auto got = *order.lock();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWaiters));
  for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(got[i], i);
}

TEST(FairMutex, BlockedThreadsAndTasksShareOneOrder) {
  TaskRuntime runtime(1);
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock();
  order.lock_then(runtime, [](auto guard) { guard->push_back(0); });
  std::thread blocked([&] { order.lock()->push_back(1); });
  wait_for([&] { return order.queued() == 3; });
  order.lock_then(runtime, [](auto guard) { guard->push_back(2); });
  held.unlock();
  blocked.join();
  wait_for([&] { return order.queued() == 0; });
  runtime.wait_idle();
  EXPECT_EQ(*order.lock(), (std::vector<int>{0, 1, 2}));
}

TEST(FairMutex, PlacesAreServedInTheOrderTakenWhateverOrderTheirWorkComesIn) {
  // Places taken on one thread, their work brought later from the pool in
  // no particular order: the lock serves them in the order of the places.
  TaskRuntime runtime(4);
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock();
  constexpr int kPlaces = 2'000;
  using Place = AsyncMutex<std::vector<int>>::Place;
  std::vector<std::shared_ptr<Place>> places;
  for (int i = 0; i < kPlaces; ++i) places.push_back(std::make_shared<Place>(order.reserve()));
  for (int i = kPlaces - 1; i >= 0; --i)
    runtime.spawn([&runtime, place = places[i], i] {
      std::move(*place).then(runtime, [i](auto guard) { guard->push_back(i); });
    });
  places.clear();
  EXPECT_EQ(order.queued(), kPlaces + 1u);
  held.unlock();
  wait_for([&] { return order.queued() == 0; });
  runtime.wait_idle();
  const auto got = *order.lock();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPlaces));
  for (int i = 0; i < kPlaces; ++i) ASSERT_EQ(got[i], i);
}

TEST(FairMutex, APlaceGivenUpLetsTheLockPassOn) {
  TaskRuntime runtime(1);
  AsyncMutex<std::vector<int>> order;
  {
    // Granted at once on a free lock, and never used: the lock is free again.
    auto unused = order.reserve();
    EXPECT_EQ(order.queued(), 1u);
  }
  EXPECT_EQ(order.queued(), 0u);
  auto held = order.lock();
  std::optional<AsyncMutex<std::vector<int>>::Place> waiting(order.reserve());
  auto granted_later = order.reserve();
  order.lock_then(runtime, [](auto guard) { guard->push_back(2); });
  EXPECT_EQ(order.queued(), 4u);
  waiting.reset();  // leaves the queue while it waits
  EXPECT_EQ(order.queued(), 3u);
  held.unlock();
  // The lock now belongs to the next place, whose work has not come: the
  // task behind it waits.
  runtime.wait_idle();
  EXPECT_EQ(order.queued(), 2u);
  std::move(granted_later).then(runtime, [](auto guard) { guard->push_back(1); });
  wait_for([&] { return order.queued() == 0; });
  runtime.wait_idle();
  EXPECT_EQ(*order.lock(), (std::vector<int>{1, 2}));
  std::future<void> blocked;
  {
    auto place = order.reserve();
    blocked = std::async(std::launch::async, [&] { order.lock()->push_back(3); });
    wait_for([&] { return order.queued() == 2; });
  }  // granted and given up: the blocked thread gets the lock
  blocked.get();
  EXPECT_EQ(*order.lock(), (std::vector<int>{1, 2, 3}));
}

TEST(TaskRuntime, TheLockHolderAndAnotherTaskRunWhileManyWait) {
  // As a pause reaches a running install: the holder keeps its worker, the
  // waiters take none, and an unrelated task still gets one at once.
  TaskRuntime runtime(2);
  AsyncMutex<int> core;
  std::promise<void> release;
  std::latch holding(1);
  core.lock_then(runtime, [&](auto) {
    holding.count_down();
    release.get_future().wait();
  });
  holding.wait();
  for (int i = 0; i < 1000; ++i) core.lock_then(runtime, [](auto guard) { ++*guard; });
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_LE(runtime.workers(), 2u);
  release.set_value();
  wait_for([&] { return core.queued() == 0; });
  runtime.wait_idle();
  EXPECT_EQ(*core.lock(), 1000);
}

TEST(TaskRuntime, IdleWorkersAreReused) {
  TaskRuntime runtime;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    runtime.spawn([&] { done.set_value(); });
    done.get_future().wait();
    runtime.wait_idle();
  }
  EXPECT_EQ(runtime.workers(), 1u);
}

TEST(TaskRuntime, ThePoolNeverGrowsBeyondItsSize) {
  TaskRuntime runtime(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i) runtime.spawn([&] { ++ran; });
  runtime.wait_idle();
  EXPECT_EQ(ran.load(), 500);
  EXPECT_LE(runtime.workers(), 3u);
  EXPECT_GT(TaskRuntime::default_threads(), static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

TEST(TaskRuntime, WaitIdleReturnsOnceEveryTaskAndItsCapturesAreGone) {
  TaskRuntime runtime;
  AsyncMutex<int> gate;
  auto held = gate.lock();
  auto captured = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i) gate.lock_then(runtime, [captured](auto guard) { ++*guard; });
  held.unlock();
  wait_for([&] { return gate.queued() == 0; });
  runtime.wait_idle();
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(runtime.idle_workers(), runtime.workers());
}

}  // namespace
}  // namespace shell
