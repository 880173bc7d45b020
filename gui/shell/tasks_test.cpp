#include "tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace shell {
namespace {

// Waits until `pred` holds; the tests only ever wait for something that a
// correct implementation makes true, so no deadline is needed beyond ctest's.
template <typename F>
void wait_for(F pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(FairMutex, WaitersAreServedInArrivalOrder) {
  AsyncMutex<std::vector<int>> order;
  auto held = order.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&order, i] { order.lock()->push_back(i); });
    // The next waiter starts only after this one has taken its ticket.
    wait_for([&] { return order.queued() == static_cast<std::uint64_t>(i) + 2; });
  }
  held.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(*order.lock(), expected);
}

TEST(TaskRuntime, BlockedTasksNeverKeepALaterTaskFromRunning) {
  TaskRuntime runtime;
  FairMutex gate;
  gate.lock();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 50; ++i)
    runtime.spawn([&] {
      ++waiting;
      gate.lock();
      gate.unlock();
    });
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  ran.get_future().wait();  // answered although 50 tasks are blocked
  EXPECT_GE(runtime.workers(), 51u);
  wait_for([&] { return waiting == 50; });
  gate.unlock();
  wait_for([&] { return gate.queued() == 0; });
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

TEST(TaskRuntime, WaitIdleReturnsOnceEveryTaskAndItsCapturesAreGone) {
  TaskRuntime runtime;
  FairMutex gate;
  gate.lock();
  auto captured = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i)
    runtime.spawn([&gate, captured] {
      gate.lock();
      gate.unlock();
    });
  std::thread release([&] {
    wait_for([&] { return gate.queued() == 11; });
    gate.unlock();
  });
  runtime.wait_idle();
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(runtime.idle_workers(), runtime.workers());
  release.join();
}

}  // namespace
}  // namespace shell
