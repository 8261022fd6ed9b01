// bridge/worker_pool.h
//
// WorkerPool: a fixed set of threads, all started by the constructor, that
// take jobs from one unbounded first-in-first-out queue. submit() never
// waits for a job to run. Any number of threads may submit at once. The
// bridge's pool lives for the whole process; destroying a pool (tests only)
// lets the workers finish the queued jobs, then joins them.
#ifndef BRIDGE_WORKER_POOL_H_
#define BRIDGE_WORKER_POOL_H_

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

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;  // guarded by mutex_
  unsigned idle_ = 0;      // workers waiting on ready_; guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace quaystep

#endif  // BRIDGE_WORKER_POOL_H_
