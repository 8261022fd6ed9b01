/*
 * Implements the progress channel as one shared state under a mutex: senders push onto a deque and
 * notify, and the receiver waits on the same condition variable for a value or for the sender
 * count to reach zero. The count is kept by hand because the shared_ptr's own count includes the
 * receiver; copies raise it and release() lowers it when a sender is destroyed or overwritten.
 */
#include "base/progress.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quaystep {
namespace detail {

struct ProgressState {
  std::mutex mutex;
  std::condition_variable changed;  // a value queued or the last sender gone
  std::deque<std::int16_t> queue;
  // Starts at 1 for the sender make_progress_channel creates; the defaulted move leaves it as is,
  // since the moved-from sender holds no state.
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

std::pair<ProgressSender, ProgressReceiver> make_progress_channel() {
  auto state = std::make_shared<detail::ProgressState>();
  return {ProgressSender(state), ProgressReceiver(state)};
}

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressState> state)
    : state_(std::move(state)) {}

ProgressSender::ProgressSender(const ProgressSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

ProgressSender& ProgressSender::operator=(const ProgressSender& other) {
  // Copies first, raising the count, then move-assigns, which releases the old state; assigning a
  // sender of the same channel thus leaves the count unchanged.
  if (this != &other) *this = ProgressSender(other);
  return *this;
}

ProgressSender& ProgressSender::operator=(ProgressSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProgressSender::~ProgressSender() { release(); }

void ProgressSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // notify_all on the last release wakes a blocked recv or recv_for so it can report the end.
    if (--state_->senders == 0) state_->changed.notify_all();
  }
  state_.reset();
}

bool ProgressSender::send(std::int16_t value) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(value);
  state_->changed.notify_one();
  return true;
}

ProgressReceiver::ProgressReceiver(std::shared_ptr<detail::ProgressState> state)
    : state_(std::move(state)) {}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProgressReceiver::~ProgressReceiver() { release(); }

void ProgressReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Cleared under the same lock as the flag, so no send can queue a value after this.
    state_->queue.clear();  // nobody will read them
  }
  state_.reset();
}

std::optional<std::int16_t> ProgressReceiver::recv() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Woken with an empty queue only when every sender is gone; values queued before that are still
  // delivered first.
  if (state_->queue.empty()) return std::nullopt;
  const std::int16_t value = state_->queue.front();
  state_->queue.pop_front();
  return value;
}

std::expected<std::int16_t, RecvError> ProgressReceiver::recv_for(
    std::chrono::milliseconds timeout) {
  if (!state_) return std::unexpected(RecvError::Closed);
  std::unique_lock lock(state_->mutex);
  // With a zero timeout the predicate is checked before any wait, so try_recv never blocks.
  state_->changed.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) {
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }
  const std::int16_t value = state_->queue.front();
  state_->queue.pop_front();
  return value;
}

std::expected<std::int16_t, RecvError> ProgressReceiver::try_recv() {
  return recv_for(std::chrono::milliseconds(0));
}

}  // namespace quaystep
