/*
 * Keeps one shared State per stream port. Each add posts an item message to that port, and the
 * State's destructor posts the stream-end message once the last copy releases it.
 */
#include "bridge/progress_sink.h"

#include "bridge/post.h"
#include "bridge/wire.h"

namespace quaystep {

struct ProgressSink::State {
  explicit State(std::int64_t p) : port(p) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { post_reply(port, reply_stream_end()); }
  std::int64_t port;
};

ProgressSink::ProgressSink(std::int64_t port) : state_(std::make_shared<State>(port)) {}

// A released copy reports port 0 instead of touching the shared state.
std::int64_t ProgressSink::port() const { return state_ ? state_->port : 0; }

void ProgressSink::add(std::int16_t percent) const {
  if (state_) post_stream_item(state_->port, reply_stream_item(percent));
}

}  // namespace quaystep
