// bridge/worker_pool.h
//
// WorkerPool: a fixed set of threads, all started by the constructor, that
// take jobs from one unbounded first-in-first-out queue. submit() never
// waits for a job to run. Any number of threads may submit at once. The
// bridge's pool lives for the whole process; destroying a pool (tests only)
// lets the workers finish the queued jobs, then joins them.
//
// A worker that runs out of jobs watches the queue for a few tens of
// microseconds before it sleeps: a Dart side that answers one reply with the
// next call then finds a worker awake and pays no wake-up system call.
#ifndef BRIDGE_WORKER_POOL_H_
#define BRIDGE_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quaystep {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts `threads` workers (at least 1). A thread that cannot be started
  // is an internal error: the bridge cannot work without its pool.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void work();
  // Watches the queue without the lock for a short while; true when a job
  // (or the stop request) appeared.
  bool spin_for_work() const;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;  // guarded by mutex_
  unsigned idle_ = 0;      // workers asleep on ready_; guarded by mutex_
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<bool> stop_requested_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quaystep

#endif  // BRIDGE_WORKER_POOL_H_
