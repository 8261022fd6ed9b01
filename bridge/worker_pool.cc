#include "bridge/worker_pool.h"

#include <chrono>
#include <system_error>

#include "bridge/internal_error.h"

namespace quaystep {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& error) {
    internal_error(std::string("cannot start the worker pool: ") + error.what());
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::submit(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    wake = idle_ > 0;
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

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      spin_for_work();
      lock.lock();
    }
    // Checked again under the lock, so a job queued now either is seen here
    // or finds this worker counted in idle_ and wakes it.
    while (queue_.empty() && !stopping_) {
      ++idle_;
      ready_.wait(lock);
      --idle_;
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
