#include "tasks.h"

#include <thread>

namespace shell {

void TaskRuntime::spawn(Task task) {
  std::unique_lock lock(m_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  std::thread([this] { work(); }).detach();
}

std::size_t TaskRuntime::workers() const {
  std::lock_guard lock(m_);
  return workers_;
}

TaskRuntime::~TaskRuntime() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return workers_ == 0; });
}

std::size_t TaskRuntime::idle_workers() const {
  std::lock_guard lock(m_);
  return idle_;
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && idle_ == workers_; });
}

void TaskRuntime::work() {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    idle_cv_.notify_all();
    cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      --workers_;
      cv_.notify_all();
      return;
    }
    Task task = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the worker waits again
    lock.lock();
  }
}

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: detached workers may still use it while the process ends.
  static TaskRuntime* runtime = new TaskRuntime;
  return *runtime;
}

void FairMutex::lock() {
  std::unique_lock lock(m_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(m_);
    ++serving_;
  }
  cv_.notify_all();
}

std::uint64_t FairMutex::queued() const {
  std::lock_guard lock(m_);
  return next_ticket_ - serving_;
}

}  // namespace shell
