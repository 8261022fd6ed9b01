// bridge/worker_pool.h
//
// WorkerPool: threads that take jobs from one unbounded first-in-first-out
// queue, so jobs start in the order they were queued (they may finish in any
// order). submit() never waits for a job to run. Any number of threads may
// submit at once. The bridge's pool lives for the whole process; destroying
// a pool (tests only) lets the workers finish the queued jobs, then joins
// them.
//
// The base workers are started by the constructor and kept. Nearly every
// call the bridge runs waits on a server, and a silent one holds its worker
// until the transfer's stall limit, minutes later; so when a job is queued
// and no worker is idle, the pool starts one more, up to `max_threads`. A
// worker beyond the base that finds nothing to do for `idle_timeout` ends.
// The pool grows on every busy moment, not only when its workers wait on
// the network: knowing which jobs wait would need a marker in every place
// of the engine that can block (transfers, the retries around the packages
// directory's lock, the exit gate), and one forgotten place brings the
// starvation back. The price is that a burst of calls busy on the processor (digests
// of a large package) may run more threads than there are processors, never
// more than the bound, and that such a call pays for starting a thread
// (tens of microseconds) instead of waiting for a worker. An application
// makes a handful of these calls, so neither shows. The queue stays first
// in, first out whatever the number of workers, so the order of starts is
// the same as with a fixed pool. With `max_threads` equal to `threads` the
// pool is fixed.
//
// A thread that cannot be started is not an error: the queue goes on with
// the workers there are (a warning is logged), and the next submit tries
// again. With no worker at all, queued jobs wait for the next submit that
// manages to start one.
//
// A worker that runs out of jobs watches the queue for a few tens of
// microseconds before it sleeps: a Dart side that answers one reply with the
// next call then finds a worker awake and pays no wake-up system call.
#ifndef BRIDGE_WORKER_POOL_H_
#define BRIDGE_WORKER_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quaystep {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;
  // Starts a thread running `body`; throws std::system_error when it cannot,
  // as std::thread does. The default is std::thread itself; a test gives one
  // that fails.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  static constexpr auto kIdleTimeout = std::chrono::seconds(10);

  struct Limits {
    unsigned threads = 1;      // started by the constructor and kept; 0 means 1
    unsigned max_threads = 1;  // the bound while busy; raised to `threads` if below
    // How long a worker beyond the base waits for a job before it ends.
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
  };

  // A fixed pool of `threads` workers (at least 1).
  explicit WorkerPool(unsigned threads);
  explicit WorkerPool(Limits limits, ThreadStarter start_thread = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  // Workers alive now.
  unsigned size() const;

 private:
  using Workers = std::list<std::thread>;

  // Called with mutex_ held; false (and a warning) when the thread cannot
  // be started.
  bool start_worker();
  void work(Workers::iterator self);
  // Watches the queue without the lock for a short while; true when a job
  // (or the stop request) appeared.
  bool spin_for_work() const;
  // Sleeps until a job or the stop request comes; false when this worker
  // should end instead (it is beyond the base and was idle for too long).
  bool wait_for_work(std::unique_lock<std::mutex>& lock);
  // Takes this worker out of workers_ and joins the one that ended before
  // it; the destructor joins the last one. Unlocks `lock`.
  void retire(Workers::iterator self, std::unique_lock<std::mutex>& lock);

  const unsigned base_threads_;
  const unsigned max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const ThreadStarter start_thread_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;  // guarded by mutex_
  // Workers started and not yet at the queue, watching the queue before
  // they sleep, and asleep on ready_: each will take a queued job without a
  // new thread. Guarded by mutex_.
  unsigned starting_ = 0;
  unsigned spinning_ = 0;
  unsigned sleeping_ = 0;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<bool> stop_requested_{false};
  Workers workers_;        // the live workers; guarded by mutex_
  std::thread retired_;    // the last worker that ended, not yet joined; guarded by mutex_
};

}  // namespace quaystep

#endif  // BRIDGE_WORKER_POOL_H_
