// The download pace: after every chunk body, its download waits until as much
// time has passed since the phase began as all the compressed bytes received
// so far need at the current limit. Time spent paused does not count, or the
// end of a pause would let its whole length's worth through at full speed.
// Shared by the download threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace tv::engine {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(Clock::time_point started_at) : started_at_(started_at) {}

  // Counts a body of `length` bytes and returns how long its download must
  // wait at `limit` bytes per second (0 = no limit).
  std::chrono::nanoseconds on_body(std::uint64_t length, std::uint64_t limit, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    received_ += length;
    if (limit == 0) return std::chrono::nanoseconds(0);
    double due = static_cast<double>(received_) / static_cast<double>(limit);
    double wait = due - std::max(0.0, elapsed_seconds(now) - seconds(paused_));
    if (!(wait > 0)) return std::chrono::nanoseconds(0);
    double ns = wait * 1e9;
    // A pace of centuries is as good as forever.
    constexpr double kMax = 9.2e18;
    return std::chrono::nanoseconds(ns >= kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(ns));
  }

  // The downloaded counter per second since the phase began.
  std::uint64_t rate(std::uint64_t downloaded, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    double elapsed = elapsed_seconds(now);
    return saturate(static_cast<double>(downloaded) / (elapsed > 0.001 ? elapsed : 0.001));
  }

  // Counts [from, to) as paused. The downloads wait out one pause side by
  // side, so time already counted is not counted again.
  void exclude(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    from = std::max({from, started_at_, paused_until_});
    if (to > from) paused_ += to - from;
    paused_until_ = std::max(paused_until_, to);
  }

  std::uint64_t received_bytes() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Truncation toward zero, with 2^64 - 1 for values beyond the range and 0
  // for negative or not-a-number values.
  static std::uint64_t saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  }

 private:
  double elapsed_seconds(Clock::time_point now) const {
    if (now <= started_at_) return 0;
    return seconds(now - started_at_);
  }

  static double seconds(Clock::duration d) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }

  mutable std::mutex mutex_;
  const Clock::time_point started_at_;
  std::uint64_t received_ = 0;
  Clock::duration paused_{0};
  Clock::time_point paused_until_ = started_at_;
};

}  // namespace tv::engine
