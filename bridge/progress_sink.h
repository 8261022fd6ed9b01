// bridge/progress_sink.h
//
// ProgressSink: the shared handle of a Dart stream, decoded from its port
// number. Copies share one state; when the last copy goes away, the stream's
// closing message (the single byte 2) is posted to the port, with the
// posting warning if it cannot be delivered. Copies may live on and be
// released from different threads.
#ifndef BRIDGE_PROGRESS_SINK_H_
#define BRIDGE_PROGRESS_SINK_H_

#include <cstdint>
#include <memory>

namespace quaystep {

class ProgressSink {
 public:
  explicit ProgressSink(std::int64_t port);

  std::int64_t port() const;
  // Posts one progress value as a stream item; dropped silently when the
  // Dart side cannot take it.
  void add(std::int16_t percent) const;
  // Gives up this copy's hold (the stream closes if it was the last one).
  void release() { state_.reset(); }
  bool held() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quaystep

#endif  // BRIDGE_PROGRESS_SINK_H_
