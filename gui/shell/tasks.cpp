#include "tasks.h"

namespace shell {

std::size_t TaskRuntime::default_threads() { return std::max(1u, std::thread::hardware_concurrency()) + 4; }

TaskRuntime::TaskRuntime(std::size_t threads) : capacity_(std::max<std::size_t>(threads, 1)) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskRuntime::spawn(Task task) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(task));
  // A new worker only when every one is busy and the pool has room.
  if (idle_ < queue_.size() && threads_.size() < capacity_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

std::size_t TaskRuntime::workers() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

std::size_t TaskRuntime::idle_workers() const {
  std::lock_guard lock(m_);
  return idle_;
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && idle_ == threads_.size(); });
}

void TaskRuntime::work() {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    idle_cv_.notify_all();
    cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the worker waits again
    lock.lock();
  }
}

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: its workers may still run while the process ends.
  static TaskRuntime* runtime = new TaskRuntime;
  return *runtime;
}

void FairMutex::lock() {
  std::unique_lock lock(m_);
  if (!std::exchange(held_, true)) return;
  bool granted = false;
  waiters_.push_back(Waiter{nullptr, nullptr, &granted});
  cv_.wait(lock, [&] { return granted; });
}

void FairMutex::lock_async(TaskRuntime& runtime, Resume resume) {
  std::unique_lock lock(m_);
  if (std::exchange(held_, true)) {
    waiters_.push_back(Waiter{&runtime, std::move(resume), nullptr});
    return;
  }
  lock.unlock();
  runtime.spawn(std::move(resume));
}

// Guarded by the FairMutex's own mutex.
struct FairMutex::Place::Slot {
  bool granted = false;  // the lock is this place's
  TaskRuntime* runtime = nullptr;
  Resume resume;  // the work, once it has come
  bool used = false;
};

FairMutex::Place FairMutex::reserve() {
  auto slot = std::make_shared<Place::Slot>();
  std::lock_guard lock(m_);
  if (std::exchange(held_, true)) waiters_.push_back(Waiter{nullptr, nullptr, nullptr, slot});
  else slot->granted = true;
  return Place(this, std::move(slot));
}

void FairMutex::Place::then(TaskRuntime& runtime, Resume resume) && {
  std::unique_lock lock(m_->m_);
  slot_->used = true;
  if (!slot_->granted) {
    // The unlock that hands the lock to this place starts the work.
    slot_->runtime = &runtime;
    slot_->resume = std::move(resume);
    return;
  }
  lock.unlock();
  runtime.spawn(std::move(resume));
}

FairMutex::Place::~Place() {
  if (!slot_) return;
  std::unique_lock lock(m_->m_);
  if (slot_->used) return;
  if (!slot_->granted) {
    // Still waiting: the place leaves the queue.
    std::erase_if(m_->waiters_, [&](const Waiter& w) { return w.place == slot_; });
    return;
  }
  // The lock came to a place nobody used: it goes on to the next caller.
  lock.unlock();
  m_->unlock();
}

void FairMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The lock passes straight to the first waiter: held_ stays true, so no
  // caller arriving meanwhile can take it first.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  if (next.place) {
    next.place->granted = true;
    // A place whose work has not come yet holds the lock until it does.
    if (!next.place->resume) return;
    TaskRuntime* runtime = next.place->runtime;
    Resume resume = std::move(next.place->resume);
    lock.unlock();
    runtime->spawn(std::move(resume));
    return;
  }
  if (next.granted) {
    *next.granted = true;
    lock.unlock();
    cv_.notify_all();
    return;
  }
  lock.unlock();
  next.runtime->spawn(std::move(next.resume));
}

std::uint64_t FairMutex::queued() const {
  std::lock_guard lock(m_);
  return waiters_.size() + (held_ ? 1 : 0);
}

}  // namespace shell
