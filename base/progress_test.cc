/*
 * Tests the progress channel on one thread for order, end of stream, assignment and a gone
 * receiver, then across threads for delivery of every value and for waking a blocked receiver.
 */
#include "base/progress.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaystep {
namespace {

// Only an upper bound: where it is used the channel has already ended, so recv_for returns at
// once.
constexpr auto kWait = std::chrono::seconds(10);

TEST(Progress, DeliversInOrderAndEndsWhenLastSenderGoes) {
  auto [sender, receiver] = make_progress_channel();
  // Held in an optional so reset() can destroy this copy at a chosen point.
  std::optional<ProgressSender> copy = sender;
  EXPECT_TRUE(sender.send(5));
  EXPECT_TRUE(copy->send(10));
  EXPECT_EQ(receiver.try_recv(), 5);
  EXPECT_EQ(receiver.recv(), 10);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Empty));

  { ProgressSender gone = std::move(sender); }  // moved-from original holds nothing
  EXPECT_FALSE(sender.send(1));                 // NOLINT: use after move is the point
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Empty));  // copy still live
  EXPECT_TRUE(copy->send(-1));
  copy.reset();
  EXPECT_EQ(receiver.recv(), -1);  // queued values outlive the senders
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.try_recv(), std::unexpected(RecvError::Closed));
}

TEST(Progress, AssignmentReleasesTheOverwrittenSender) {
  auto [first, first_rx] = make_progress_channel();
  auto [second, second_rx] = make_progress_channel();
  // Copy assignment releases first's only sender, so first_rx sees Closed, and first now feeds
  // second's queue.
  first = second;  // first's channel loses its only sender
  EXPECT_EQ(first_rx.recv_for(kWait), std::unexpected(RecvError::Closed));
  EXPECT_TRUE(first.send(7));
  EXPECT_EQ(second_rx.try_recv(), 7);
  // The move assignment releases second's old sender, leaving one live sender, the one moved into
  // second.
  second = std::move(first);
  EXPECT_EQ(second_rx.try_recv(), std::unexpected(RecvError::Empty));  // one sender left
  { ProgressSender last = std::move(second); }
  EXPECT_EQ(second_rx.recv_for(kWait), std::unexpected(RecvError::Closed));
}

TEST(Progress, SendToGoneReceiverIsDropped) {
  auto [sender, receiver] = make_progress_channel();
  { ProgressReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(100));
}

TEST(Progress, ManyThreadsSendAndReceiverSeesEveryValueThenEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto [sender, receiver] = make_progress_channel();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy, raising the count; with the original dropped next, recv gives
    // nullopt only after every thread's copy is gone.
    threads.emplace_back([copy = sender, t] {
      for (int i = 0; i < kPerThread; ++i) copy.send(static_cast<std::int16_t>(t));
    });
  }
  { ProgressSender drop = std::move(sender); }
  std::vector<int> counts(kThreads, 0);
  int last_seen_total = 0;
  while (std::optional<std::int16_t> value = receiver.recv()) {
    ASSERT_GE(*value, 0);
    ASSERT_LT(*value, kThreads);
    ++counts[static_cast<std::size_t>(*value)];
    ++last_seen_total;
  }
  // Joined after the loop, which ends only once the threads' copies are destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(last_seen_total, kThreads * kPerThread);
  for (int count : counts) EXPECT_EQ(count, kPerThread);
}

TEST(Progress, BlockedReceiverWakesWhenSenderReleasedOnAnotherThread) {
  auto [sender, receiver] = make_progress_channel();
  // Moved, not copied, so the count stays at one and the drop after the send is the last release,
  // ending the channel.
  std::thread worker([moved = std::move(sender)]() mutable {
    moved.send(42);
    ProgressSender drop = std::move(moved);
  });
  EXPECT_EQ(receiver.recv(), 42);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  worker.join();
}

}  // namespace
}  // namespace quaystep
