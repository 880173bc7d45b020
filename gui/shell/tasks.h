// The task runtime: a fixed pool of worker threads that runs every task, and
// the fair lock that tasks may hold across blocking calls. A task that must
// wait for the lock holds no thread meanwhile: it is queued as a
// continuation and resumed on the pool when the lock is handed to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace shell {

class TaskRuntime {
 public:
  using Task = std::move_only_function<void()>;

  // A handful of threads beyond the cores: enough that a few tasks blocked
  // in long calls (an install, a sign-in waiting for the browser) leave
  // room for the rest.
  static std::size_t default_threads();

  // Workers are started as tasks arrive, up to `threads`.
  explicit TaskRuntime(std::size_t threads = default_threads());
  // Runs what is queued, then joins the workers (the shared runtime is never
  // destroyed).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task; tasks start in the order in which they were spawned.
  // Nothing waits for it and nothing can cancel it.
  void spawn(Task task);

  // Workers started so far (never more than the pool's size), and those of
  // them waiting for a task; for tests and benchmarks.
  std::size_t workers() const;
  std::size_t idle_workers() const;
  std::size_t capacity() const { return capacity_; }
  // Waits until no task is queued or running, the tasks' captures destroyed
  // too; for tests, which must not end while a task of theirs still runs.
  void wait_idle();

  // The runtime shared by the whole process, made on first use. Its workers
  // are never joined: the process ends without waiting for running tasks.
  static TaskRuntime& shared();

 private:
  void work();

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A lock whose waiters are served in the order in which they asked. Unlike
// std::mutex it may be held for long blocking work, and a late arrival never
// overtakes one that waits. Tasks on the pool ask with lock_async, which
// never blocks; lock() blocks the calling thread and is for threads outside
// the pool (the main thread, tests). A waiter of either kind is handed the
// lock directly by the unlock before it, so the order holds across both.
class FairMutex {
 public:
  using Resume = std::move_only_function<void()>;

  // A caller's place in the queue, taken before the caller knows what it
  // will run with the lock: callers that take their places in one order on
  // one thread are served in that order, whichever thread then brings its
  // work. A place that goes unused is given up, and the lock passes on.
  class Place {
   public:
    Place(Place&& o) noexcept : m_(std::exchange(o.m_, nullptr)), slot_(std::move(o.slot_)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place();
    // `resume` runs on `runtime` once the lock is this place's; it then owns
    // the lock and must unlock it.
    void then(TaskRuntime& runtime, Resume resume) &&;

   private:
    friend class FairMutex;
    struct Slot;
    Place(FairMutex* m, std::shared_ptr<Slot> slot) : m_(m), slot_(std::move(slot)) {}
    FairMutex* m_;
    std::shared_ptr<Slot> slot_;
  };

  void lock();
  // `resume` runs on `runtime` once the lock is this caller's; it then owns
  // the lock and must unlock it.
  void lock_async(TaskRuntime& runtime, Resume resume);
  // Takes the next place in the queue now; never blocks.
  Place reserve();
  void unlock();
  // Callers that hold or wait for the lock, places included; for tests.
  std::uint64_t queued() const;

 private:
  struct Waiter {
    TaskRuntime* runtime = nullptr;  // none for a blocked thread
    Resume resume;
    bool* granted = nullptr;
    std::shared_ptr<Place::Slot> place;  // a reserved place, its work perhaps still to come
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

// A value behind a FairMutex; the only way to the value is a Guard.
template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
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
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}  // the lock is held already
    AsyncMutex* m_;
  };

  // Blocks the calling thread; never call it on a worker of the pool.
  Guard lock() {
    lock_.lock();
    return Guard(this);
  }
  // Runs `then(Guard)` on `runtime` once every earlier caller has had the
  // lock; returns at once.
  template <typename F>
  void lock_then(TaskRuntime& runtime, F then) {
    lock_.lock_async(runtime, [this, then = std::move(then)]() mutable { then(Guard(this)); });
  }

  // A place in the queue taken now, whose work comes later (FairMutex::Place).
  class Place {
   public:
    template <typename F>
    void then(TaskRuntime& runtime, F then) && {
      std::move(place_).then(runtime, [m = m_, then = std::move(then)]() mutable { then(Guard(m)); });
    }

   private:
    friend class AsyncMutex;
    Place(AsyncMutex* m, FairMutex::Place place) : m_(m), place_(std::move(place)) {}
    AsyncMutex* m_;
    FairMutex::Place place_;
  };
  Place reserve() { return Place(this, lock_.reserve()); }
  std::uint64_t queued() const { return lock_.queued(); }

 private:
  FairMutex lock_;
  T value_;
};

}  // namespace shell
