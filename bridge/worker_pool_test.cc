#include "bridge/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace quaystep {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// Jobs that hold their worker until the test lets them go, one by one or
// all at once (or kWait passes, so a failed test still ends). Declared
// before the pool, so it outlives the workers that wait on it.
class Holders {
 public:
  WorkerPool::Job job(int index) {
    return [this, index] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait_for(lock, kWait, [&] { return all_released_ || released_.contains(index); });
    };
  }
  bool wait_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return running_ >= count; });
  }
  void release(int index) {
    std::lock_guard lock(mutex_);
    released_.insert(index);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    all_released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  std::set<int> released_;
  bool all_released_ = false;
};

// Jobs that note their number as they run.
class Recorder {
 public:
  WorkerPool::Job job(int index) {
    return [this, index] {
      std::lock_guard lock(mutex_);
      order_.push_back(index);
      changed_.notify_all();
    };
  }
  // Waits up to `timeout` until `count` jobs ran; their numbers, in order.
  std::optional<std::vector<int>> wait_for(std::size_t count,
                                           std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return order_.size() >= count; })) {
      return std::nullopt;
    }
    return order_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> order_;
};

// There is no event for a worker ending, so this looks at size() until it
// is `expected`, with a bound.
bool wait_for_size(const WorkerPool& pool, unsigned expected) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (pool.size() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WorkerPool, RunsEveryJobFromManyProducers) {
  WorkerPool pool(WorkerPool::Limits{.threads = 3, .max_threads = 6});
  EXPECT_EQ(pool.size(), 3u);
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  constexpr int kProducers = 4, kJobs = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int j = 0; j < kJobs; ++j) {
        pool.submit([&] {
          std::lock_guard lock(mutex);
          if (++finished == kProducers * kJobs) done.notify_all();
        });
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, kWait, [&] { return finished == kProducers * kJobs; }));
  EXPECT_LE(pool.size(), 6u);
}

TEST(WorkerPool, SlowJobDoesNotHoldBackALaterOne) {
  WorkerPool pool(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool fast_done = false, slow_done = false;
  std::vector<int> order;
  pool.submit([&] {
    std::unique_lock lock(mutex);
    // Finishes only once the job queued after it has finished.
    changed.wait_for(lock, kWait, [&] { return fast_done; });
    order.push_back(1);
    slow_done = true;
    changed.notify_all();
  });
  pool.submit([&] {
    std::lock_guard lock(mutex);
    order.push_back(2);
    fast_done = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return slow_done; }));
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(WorkerPool, ZeroThreadsMeansOne) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(WorkerPool, BlockedWorkersDoNotHoldBackTheNextJob) {
  Holders holders;
  Recorder recorder;
  WorkerPool pool(WorkerPool::Limits{.threads = 2, .max_threads = 16});
  for (int i = 0; i < 4; ++i) pool.submit(holders.job(i));
  ASSERT_TRUE(holders.wait_running(4));
  pool.submit(recorder.job(5));
  EXPECT_TRUE(recorder.wait_for(1, std::chrono::seconds(1)));
  EXPECT_EQ(pool.size(), 5u);
  holders.release_all();
}

// With every worker the bound allows held, later jobs wait; freeing one
// worker runs them on it, oldest first. The fixed pool is the quick lane's.
TEST(WorkerPool, AtItsBoundThePoolQueuesAndFreedWorkersTakeTheOldestJob) {
  const struct {
    unsigned threads, max_threads;
  } cases[] = {{1, 1}, {2, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " to " + std::to_string(c.max_threads));
    Holders holders;
    Recorder recorder;
    WorkerPool pool(WorkerPool::Limits{.threads = c.threads, .max_threads = c.max_threads});
    const int held = static_cast<int>(c.max_threads);
    for (int i = 0; i < held; ++i) pool.submit(holders.job(i));
    ASSERT_TRUE(holders.wait_running(held));
    for (int i = 0; i < 5; ++i) pool.submit(recorder.job(i));
    // No worker was free to take one, and none could be added.
    EXPECT_EQ(pool.size(), c.max_threads);
    EXPECT_EQ(recorder.count(), 0u);
    holders.release(0);
    EXPECT_EQ(recorder.wait_for(5), (std::vector<int>{0, 1, 2, 3, 4}));
    holders.release_all();
  }
}

TEST(WorkerPool, WorkersBeyondTheBaseEndWhenIdle) {
  Holders holders, later;
  Recorder recorder;
  WorkerPool pool(WorkerPool::Limits{
      .threads = 1, .max_threads = 4, .idle_timeout = std::chrono::milliseconds(50)});
  for (int i = 0; i < 4; ++i) pool.submit(holders.job(i));
  ASSERT_TRUE(holders.wait_running(4));
  EXPECT_EQ(pool.size(), 4u);
  holders.release_all();
  EXPECT_TRUE(wait_for_size(pool, 1));
  // The base worker stays, and the pool grows again when needed.
  pool.submit(later.job(0));
  ASSERT_TRUE(later.wait_running(1));
  pool.submit(recorder.job(0));
  EXPECT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(pool.size(), 2u);
  later.release_all();
}

TEST(WorkerPool, ThreadsThatCannotStartLeaveThePoolWorking) {
  testing::LogCapture log;
  std::atomic<int> allowed{0};
  auto starter = [&](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  Holders holders;
  Recorder recorder;
  WorkerPool pool(WorkerPool::Limits{.threads = 2, .max_threads = 4}, starter);
  EXPECT_EQ(pool.size(), 0u);
  pool.submit(recorder.job(1));  // no worker yet: it waits in the queue
  EXPECT_EQ(pool.size(), 0u);
  allowed = 1;
  pool.submit(recorder.job(2));  // starts one, which runs both
  EXPECT_EQ(recorder.wait_for(2), (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.size(), 1u);

  allowed = 0;
  pool.submit(holders.job(0));
  ASSERT_TRUE(holders.wait_running(1));
  pool.submit(recorder.job(3));  // no second worker: it runs when the first is free
  EXPECT_EQ(pool.size(), 1u);
  holders.release_all();
  EXPECT_EQ(recorder.wait_for(3), (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> warnings = log.messages("quaystep::bridge");
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front().rfind("cannot start a worker thread: ", 0), 0u) << warnings.front();
}

}  // namespace
}  // namespace quaystep
