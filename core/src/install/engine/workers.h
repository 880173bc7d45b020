// Work done side by side whose results the install's own thread takes one at
// a time in order, so that reports and errors come in the same order as when
// it did the work itself.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tv::engine {

// How many bytes of files the workers of a phase may finish ahead of the
// install's thread: a pause lets at most about this much more be done.
inline constexpr std::uint64_t kWorkAheadBytes = std::uint64_t{256} << 20;

template <class R>
class OrderedWork {
 public:
  // Runs job(i) for every i in [0, n) on up to `workers` threads. A job
  // starts only while fewer than `ahead` results wait to be taken, or while
  // the results that wait weigh less than `budget` in all (by `weight`, the
  // bytes of a job's file, say), so that work stops soon after the taker does
  // (a pause, a cancel, an error), yet one long job that the taker waits for
  // does not hold up all the short ones behind it.
  OrderedWork(std::size_t n, std::size_t workers, std::size_t ahead, std::function<R(std::size_t)> job,
              std::function<std::uint64_t(std::size_t)> weight = {}, std::uint64_t budget = 0)
      : n_(n), ahead_(ahead ? ahead : 1), job_(std::move(job)), weight_(std::move(weight)), budget_(budget),
        results_(n) {
    std::size_t threads = std::min(n, workers ? workers : 1);
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~OrderedWork() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_) t.join();
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The result of job(i); i must be 0, then 1, and so on.
  R take(std::size_t i) {
    std::unique_lock lock(mutex_);
    if (!results_[i]) {
      awaited_ = i;
      ready_.wait(lock, [&] { return results_[i].has_value(); });
      awaited_ = kNone;
    }
    R r = std::move(*results_[i]);
    results_[i].reset();
    ++taken_;
    if (weight_) waiting_weight_ -= weight_(i);
    const bool wake = room_waiters_ > 0;
    lock.unlock();
    // Thousands of small jobs are taken one after another: the workers are
    // woken only when one of them waits for room.
    if (wake) room_.notify_all();
    return r;
  }

 private:
  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex_);
        auto may_start = [&] {
          return stop_ || next_ >= n_ || next_ < taken_ + ahead_ || (weight_ && waiting_weight_ < budget_);
        };
        if (!may_start()) {
          ++room_waiters_;
          room_.wait(lock, may_start);
          --room_waiters_;
        }
        if (stop_ || next_ >= n_) return;
        i = next_++;
      }
      R r = job_(i);
      bool wake;
      {
        std::lock_guard lock(mutex_);
        results_[i].emplace(std::move(r));
        if (weight_) waiting_weight_ += weight_(i);
        wake = awaited_ == i;  // the taker sleeps only for the one it takes next
      }
      if (wake) ready_.notify_one();
    }
  }

  const std::size_t n_;
  const std::size_t ahead_;
  std::function<R(std::size_t)> job_;
  const std::function<std::uint64_t(std::size_t)> weight_;
  const std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::vector<std::optional<R>> results_;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  std::size_t awaited_ = kNone;    // the result the taker sleeps for
  std::size_t room_waiters_ = 0;   // workers asleep until a result is taken
  std::uint64_t waiting_weight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tv::engine
