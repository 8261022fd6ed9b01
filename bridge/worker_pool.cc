#include "bridge/worker_pool.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace quaystep {

WorkerPool::WorkerPool(unsigned threads)
    : WorkerPool(Limits{.threads = threads, .max_threads = threads}) {}

WorkerPool::WorkerPool(Limits limits, ThreadStarter start_thread)
    : base_threads_(limits.threads == 0 ? 1 : limits.threads),
      max_threads_(limits.max_threads < base_threads_ ? base_threads_ : limits.max_threads),
      idle_timeout_(limits.idle_timeout),
      start_thread_(std::move(start_thread)) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < base_threads_; ++i) {
    if (!start_worker()) break;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  ready_.notify_all();
  // Once stopping_ is set no worker retires and none is started, so the
  // list and the retired handle no longer change.
  for (std::thread& thread : workers_) thread.join();
  if (retired_.joinable()) retired_.join();
}

unsigned WorkerPool::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(workers_.size());
}

bool WorkerPool::start_worker() {
  const Workers::iterator self = workers_.emplace(workers_.end());
  std::function<void()> body = [this, self] { work(self); };
  try {
    // The new worker locks mutex_ before anything else, so it never sees
    // its slot half-written.
    *self = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& error) {
    workers_.erase(self);
    QLOG_WARN("quaystep::bridge", std::string("cannot start a worker thread: ") + error.what());
    return false;
  }
  if (!self->joinable()) {
    workers_.erase(self);
    QLOG_WARN("quaystep::bridge", "cannot start a worker thread");
    return false;
  }
  ++starting_;
  return true;
}

void WorkerPool::submit(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // Each idle worker takes one job. A job beyond them would wait for a
    // running one to end, which may be a transfer stalled for minutes.
    if (queue_.size() > starting_ + spinning_ + sleeping_ && workers_.size() < max_threads_ &&
        !stopping_) {
      start_worker();
    }
    wake = sleeping_ > 0;
  }
  // A busy pool picks the job up when a worker comes back to the queue;
  // waking nobody saves the caller a system call.
  if (wake) ready_.notify_one();
}

bool WorkerPool::spin_for_work() const {
  // About the time of one wake-up through the kernel; longer only burns CPU.
  constexpr auto kSpin = std::chrono::microseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0 ||
          stop_requested_.load(std::memory_order_relaxed)) {
        return true;
      }
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool WorkerPool::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
  while (queue_.empty() && !stopping_) {
    ++sleeping_;
    // Every worker is alike, so whichever times out first while the pool
    // is above its base ends; the others then wait without a limit.
    const bool extra = workers_.size() > base_threads_;
    const bool timed_out =
        extra ? ready_.wait_until(lock, deadline) == std::cv_status::timeout
              : (ready_.wait(lock), false);
    --sleeping_;
    if (timed_out && queue_.empty() && !stopping_ && workers_.size() > base_threads_) {
      return false;
    }
  }
  return true;
}

void WorkerPool::retire(Workers::iterator self, std::unique_lock<std::mutex>& lock) {
  std::thread previous = std::exchange(retired_, std::move(*self));
  workers_.erase(self);
  lock.unlock();
  // The previous one has left the pool's state behind; it is at most
  // joining the one before it.
  if (previous.joinable()) previous.join();
}

void WorkerPool::work(Workers::iterator self) {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++spinning_;
      lock.unlock();
      spin_for_work();
      lock.lock();
      --spinning_;
    }
    // Checked again under the lock, so a job queued now either is seen here
    // or finds this worker counted in sleeping_ and wakes it.
    if (!wait_for_work(lock)) {
      retire(self, lock);
      return;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    job();
    job = nullptr;  // the job's captures die outside the lock too
    lock.lock();
  }
}

}  // namespace quaystep
