// base/progress.h
//
// The progress channel: an unbounded multi-producer, single-consumer queue of
// 16-bit signed values (whole percentages) from a download to whoever shows
// its progress. make_progress_channel() gives one sender and one receiver.
//
// Senders may be copied; every copy feeds the same queue, and any of them may
// be used from any thread. The receiver sees the end of the stream once every
// sender has been destroyed (or moved from) and the queue is drained, so a
// holder must release its sender on every path. A send never blocks; once
// the receiver is gone the value is dropped and send() says so. The receiver
// is movable only and belongs to one thread at a time.
#ifndef BASE_PROGRESS_H_
#define BASE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace quaystep {

namespace detail {
struct ProgressState;
}  // namespace detail

class ProgressSender {
 public:
  ProgressSender(const ProgressSender& other);
  ProgressSender(ProgressSender&& other) noexcept = default;  // "other" holds nothing
  ProgressSender& operator=(const ProgressSender& other);
  ProgressSender& operator=(ProgressSender&& other) noexcept;
  ~ProgressSender();

  // Queues `value`. False (value dropped) when the receiver is gone or this
  // sender was moved from.
  bool send(std::int16_t value) const;

 private:
  friend std::pair<ProgressSender, class ProgressReceiver> make_progress_channel();
  explicit ProgressSender(std::shared_ptr<detail::ProgressState> state);
  void release();
  std::shared_ptr<detail::ProgressState> state_;  // null after a move
};

enum class RecvError : std::uint8_t {
  Empty,   // nothing queued yet (or the wait ran out), senders still live
  Closed,  // nothing queued and every sender released
};

class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&& other) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& other) noexcept;
  ProgressReceiver(const ProgressReceiver&) = delete;
  ProgressReceiver& operator=(const ProgressReceiver&) = delete;
  ~ProgressReceiver();  // later sends are dropped

  // Blocks until a value is queued (gives it) or the channel has ended
  // (gives nullopt).
  std::optional<std::int16_t> recv();
  // Like recv(), but waits at most `timeout`; Empty when it ran out.
  std::expected<std::int16_t, RecvError> recv_for(std::chrono::milliseconds timeout);
  std::expected<std::int16_t, RecvError> try_recv();

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_channel();
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressState> state);
  void release();
  std::shared_ptr<detail::ProgressState> state_;
};

[[nodiscard]] std::pair<ProgressSender, ProgressReceiver> make_progress_channel();

}  // namespace quaystep

#endif  // BASE_PROGRESS_H_
