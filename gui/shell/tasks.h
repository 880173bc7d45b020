// The task runtime: every task runs on a worker thread of a pool that grows
// whenever no worker is idle, so tasks blocked on a lock never keep a later
// task from starting. And the fair lock that tasks may hold across blocking
// calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

class TaskRuntime {
 public:
  using Task = std::move_only_function<void()>;

  // Starts the task at once on an idle worker or a new one; nothing waits
  // for it and nothing can cancel it.
  TaskRuntime() = default;
  // Waits for the running tasks to end (the shared runtime is never destroyed).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(Task task);

  // Workers that exist now (idle or busy); for tests and benchmarks.
  std::size_t workers() const;
  std::size_t idle_workers() const;
  // Waits until no task is queued or running, the tasks' captures destroyed
  // too; for tests, which must not end while a task of theirs still runs.
  void wait_idle();

  // The runtime shared by the whole process, made on first use. Its workers
  // are never joined: the process ends without waiting for running tasks.
  static TaskRuntime& shared();

 private:
  void work();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::vector<Task> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  bool stopping_ = false;
};

// A lock whose waiters are served in the order in which they asked (a ticket
// lock). Unlike std::mutex it may be held for long blocking work, and a late
// arrival never overtakes one that waits.
class FairMutex {
 public:
  void lock();
  void unlock();
  // Tasks that hold or wait for the lock; for tests.
  std::uint64_t queued() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A value behind a FairMutex; the only way to the value is a Guard.
template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) { m_->lock_.lock(); }
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->lock_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    AsyncMutex* m_;
  };

  Guard lock() { return Guard(*this); }
  std::uint64_t queued() const { return lock_.queued(); }

 private:
  FairMutex lock_;
  T value_;
};

}  // namespace shell
