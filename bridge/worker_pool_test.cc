#include "bridge/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quaystep {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

TEST(WorkerPool, RunsEveryJobFromManyProducers) {
  WorkerPool pool(3);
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

}  // namespace
}  // namespace quaystep
