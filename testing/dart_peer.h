// testing/dart_peer.h
//
// DartPeer plays the Dart side for tests and the demo: it listens on a Unix
// stream socket (the path to put in LUMIVALE_DART_PEER), accepts the shell's
// connection and speaks the peer frame protocol: it reads HELLO,
// FIRST_FRAME, INVOKE and REPLY frames and sends CALL frames. Every wait has
// a deadline. Frames that arrive while waiting for another kind are kept, in
// order, for later waits. Not thread-safe: use one object from one thread.
// Needs GLib/GObject (for FlValue and the codec) but no GTK.
#ifndef TESTING_DART_PEER_H_
#define TESTING_DART_PEER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flutter_linux/fl_value.h"
#include "platform/flutter/dart_peer_frame.h"

namespace quaystep::testing {

struct FlValueUnref {
  void operator()(FlValue* value) const { fl_value_unref(value); }
};
using FlValuePtr = std::unique_ptr<FlValue, FlValueUnref>;

// A method call the shell sent on a channel (INVOKE).
struct PeerInvoke {
  std::string channel;
  std::string method;
  FlValuePtr args;  // never null: a null FlValue when none was sent
};

// The shell's answer to one CALL.
struct PeerReply {
  enum class Kind { Success, Error, NotImplemented, Undecodable };
  Kind kind = Kind::Undecodable;
  lumivale::peer::Bytes envelope;  // raw bytes as received
  FlValuePtr result;               // Success: the result
  std::string error_code;          // Error: code, message, details
  std::optional<std::string> error_message;
  FlValuePtr error_details;
};

class DartPeer {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout{10000};

  // Binds and listens on socket_path (removing a stale file first). Check
  // ok() before use; error() says what failed.
  explicit DartPeer(std::string socket_path);
  ~DartPeer();  // closes both sockets and removes the socket file
  DartPeer(const DartPeer&) = delete;
  DartPeer& operator=(const DartPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& socket_path() const { return socket_path_; }

  // Runs between short waits when set, e.g. to iterate a GLib main context
  // when the shell side lives in the same thread.
  void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }

  // Waits for the shell to connect; false on timeout or error.
  bool accept(Timeout timeout = kDefaultTimeout);
  bool connected() const { return conn_fd_ >= 0; }

  // HELLO's entry-point arguments. HELLO is the first frame of a connection.
  std::optional<std::vector<std::string>> wait_hello(
      Timeout timeout = kDefaultTimeout);
  bool wait_first_frame(Timeout timeout = kDefaultTimeout);
  // The next INVOKE, optionally only one on channel and/or with method
  // (empty: any); others stay queued.
  std::optional<PeerInvoke> wait_invoke(const std::string& channel = {},
                                        const std::string& method = {},
                                        Timeout timeout = kDefaultTimeout);
  // Whether an INVOKE matching channel/method is already queued or arrives
  // within timeout, without consuming it.
  bool has_invoke(const std::string& channel, const std::string& method,
                  Timeout timeout);

  // Sends a CALL (args may be null) and returns its id; 0 when not sent.
  std::uint32_t send_call(const std::string& channel,
                          const std::string& method, FlValue* args);
  // Sends a CALL whose method-call bytes are given as they are, for tests
  // of malformed input.
  std::uint32_t send_raw_call(const std::string& channel,
                              const lumivale::peer::Bytes& message);
  std::optional<PeerReply> wait_reply(std::uint32_t id,
                                      Timeout timeout = kDefaultTimeout);
  // send_call then wait_reply.
  std::optional<PeerReply> call(const std::string& channel,
                                const std::string& method, FlValue* args,
                                Timeout timeout = kDefaultTimeout);

  // Writes bytes as they are on the connection (protocol fault tests).
  bool send_bytes(const lumivale::peer::Bytes& bytes);

  // True once the shell has closed the connection (waits up to timeout).
  bool wait_closed(Timeout timeout = kDefaultTimeout);

  // The oldest frame not consumed yet, whatever its type.
  std::optional<lumivale::peer::Frame> next_frame(
      Timeout timeout = kDefaultTimeout);

  // Frames received and not yet consumed by a wait, oldest first.
  const std::deque<lumivale::peer::Frame>& queued() const { return queue_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reads what is available into the queue, waiting at most until deadline;
  // false on timeout, EOF or error.
  bool read_more(Clock::time_point deadline);
  // Takes the first queued frame accepted by match, reading until deadline.
  std::optional<lumivale::peer::Frame> take(
      const std::function<bool(const lumivale::peer::Frame&)>& match,
      Clock::time_point deadline);
  bool wait_fd(int fd, short events, Clock::time_point deadline);

  std::string socket_path_;
  std::string error_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  bool closed_ = false;  // the shell closed the connection
  std::uint32_t next_call_id_ = 1;
  lumivale::peer::FrameReader reader_;
  std::deque<lumivale::peer::Frame> queue_;
  std::function<void()> pump_;
};

// The argument list of a HELLO payload; nullopt unless a list of strings.
std::optional<std::vector<std::string>> decode_hello(
    const lumivale::peer::Bytes& payload);

// Decodes a standard method codec envelope (empty: not implemented).
PeerReply decode_peer_reply(const lumivale::peer::Bytes& envelope);

}  // namespace quaystep::testing

#endif  // TESTING_DART_PEER_H_
