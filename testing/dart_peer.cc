// The test peer uses plain blocking-free sockets and poll(2) with deadlines,
// so a shell that hangs or dies makes a wait fail instead of hanging a test.
#include "testing/dart_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "flutter_linux/fl_method_codec.h"
#include "flutter_linux/fl_standard_message_codec.h"
#include "flutter_linux/fl_standard_method_codec.h"

namespace quaystep::testing {

namespace peer = lumivale::peer;

namespace {

// Short slices keep a pump (the GLib loop of an in-process shell) running.
constexpr auto kPumpSlice = std::chrono::milliseconds(5);

// Copies the GBytes contents into a new vector; the caller keeps its reference to the GBytes.
peer::Bytes to_bytes(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  return peer::Bytes(data, data + size);
}

FlMethodCodec* method_codec() {
  return FL_METHOD_CODEC(fl_standard_method_codec_new());
}

}  // namespace

// An empty envelope means the shell sent no response, and it is read as NotImplemented. A response
// that is neither success nor error leaves kind as PeerReply starts it. The raw envelope is kept
// either way, and the result and details are ref'd so that they outlive the response freed at
// scope end.
PeerReply decode_peer_reply(const peer::Bytes& envelope) {
  PeerReply reply;
  reply.envelope = envelope;
  if (envelope.empty()) {
    reply.kind = PeerReply::Kind::NotImplemented;
    return reply;
  }
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(GBytes) bytes = g_bytes_new(envelope.data(), envelope.size());
  g_autoptr(FlMethodResponse) response =
      fl_method_codec_decode_response(codec, bytes, nullptr);
  if (FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
    reply.kind = PeerReply::Kind::Success;
    reply.result.reset(fl_value_ref(fl_method_success_response_get_result(
        FL_METHOD_SUCCESS_RESPONSE(response))));
  } else if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    FlMethodErrorResponse* e = FL_METHOD_ERROR_RESPONSE(response);
    reply.kind = PeerReply::Kind::Error;
    reply.error_code = fl_method_error_response_get_code(e);
    if (const gchar* m = fl_method_error_response_get_message(e)) {
      reply.error_message = m;
    }
    reply.error_details.reset(
        fl_value_ref(fl_method_error_response_get_details(e)));
  }
  return reply;
}

// The path and its terminator must fit sun_path, so a path exactly sizeof sun_path bytes long is
// refused. A stale file at the path is unlinked before bind. On any failure error_ is set and
// listen_fd_ is left unset, which accept checks.
DartPeer::DartPeer(std::string socket_path)
    : socket_path_(std::move(socket_path)) {
  sockaddr_un address{};
  if (socket_path_.size() >= sizeof address.sun_path) {
    error_ = "socket path too long: " + socket_path_;
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  unlink(socket_path_.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    error_ = std::string("bind/listen: ") + std::strerror(errno);
    close(fd);
    return;
  }
  listen_fd_ = fd;
}

// Unlinks the socket file only when this peer had bound it.
DartPeer::~DartPeer() {
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
}

// With a pump set, each poll lasts at most kPumpSlice and the pump runs between polls, so an
// in-process shell's GLib loop keeps turning during the wait. The extra millisecond stops a
// sub-millisecond remainder from truncating to a zero-length poll that would spin. A poll error
// other than EINTR returns false, the same as a timeout.
bool DartPeer::wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (pump_) left = std::min(left, std::chrono::milliseconds(kPumpSlice));
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (pump_) pump_();
  }
}

// Takes a new connection even when one is already open. The old connection is closed and the frame
// reader and queue are reset, so frames from an earlier shell never satisfy later waits. The pump
// runs before each try, so an in-process shell gets the chance to connect.
bool DartPeer::accept(Timeout timeout) {
  if (listen_fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pump_) pump_();
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (conn_fd_ >= 0) close(conn_fd_);
      conn_fd_ = fd;
      closed_ = false;
      reader_ = peer::FrameReader();
      queue_.clear();
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("accept: ") + std::strerror(errno);
      return false;
    }
    if (!wait_fd(listen_fd_, POLLIN, deadline)) return false;
  }
}

// Returns true once one chunk has been fed, even a chunk that completed no frame, so callers loop.
// End of stream, a read error or a bad frame length all mark the connection closed. A timeout
// returns false but leaves the connection open.
bool DartPeer::read_more(Clock::time_point deadline) {
  if (conn_fd_ < 0 || closed_) return false;
  if (pump_) pump_();
  for (;;) {
    std::uint8_t buffer[65536];
    ssize_t got = read(conn_fd_, buffer, sizeof buffer);
    if (got > 0) {
      reader_.feed(buffer, static_cast<std::size_t>(got));
      peer::Frame frame;
      peer::FrameReader::Status status;
      while ((status = reader_.next(&frame)) == peer::FrameReader::Status::Frame) {
        queue_.push_back(std::move(frame));
      }
      if (status == peer::FrameReader::Status::Bad) {
        error_ = "bad frame length from the shell";
        closed_ = true;
        return false;
      }
      return true;
    }
    if (got == 0) {
      closed_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::string("read: ") + std::strerror(errno);
      closed_ = true;
      return false;
    }
    if (!wait_fd(conn_fd_, POLLIN, deadline)) return false;
  }
}

// Takes the first queued frame that match accepts, in arrival order, and reads more until one
// arrives. Frames that don't match stay queued for later waits.
std::optional<peer::Frame> DartPeer::take(
    const std::function<bool(const peer::Frame&)>& match,
    Clock::time_point deadline) {
  for (;;) {
    auto it = std::find_if(queue_.begin(), queue_.end(), match);
    if (it != queue_.end()) {
      peer::Frame frame = std::move(*it);
      queue_.erase(it);
      return frame;
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

static bool is_type(const peer::Frame& frame, peer::FrameType type) {
  return frame.type == static_cast<std::uint8_t>(type);
}

// The HELLO payload is a standard-codec list of strings. A payload that is not a list, or any item
// that is not a string, makes the whole result nullopt.
std::optional<std::vector<std::string>> decode_hello(const peer::Bytes& payload) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  g_autoptr(GBytes) bytes = g_bytes_new(payload.data(), payload.size());
  g_autoptr(FlValue) list =
      fl_message_codec_decode_message(FL_MESSAGE_CODEC(codec), bytes, nullptr);
  if (list == nullptr || fl_value_get_type(list) != FL_VALUE_TYPE_LIST) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < fl_value_get_length(list); ++i) {
    FlValue* item = fl_value_get_list_value(list, i);
    if (fl_value_get_type(item) != FL_VALUE_TYPE_STRING) return std::nullopt;
    args.emplace_back(fl_value_get_string(item));
  }
  return args;
}

std::optional<std::vector<std::string>> DartPeer::wait_hello(Timeout timeout) {
  auto frame = take([](const peer::Frame& f) { return is_type(f, peer::FrameType::Hello); },
                    Clock::now() + timeout);
  if (!frame) return std::nullopt;
  return decode_hello(frame->payload);
}

std::optional<peer::Frame> DartPeer::next_frame(Timeout timeout) {
  return take([](const peer::Frame&) { return true; }, Clock::now() + timeout);
}

// The FIRST_FRAME frame is consumed, and only its arrival is reported.
bool DartPeer::wait_first_frame(Timeout timeout) {
  return take([](const peer::Frame& f) { return is_type(f, peer::FrameType::FirstFrame); },
              Clock::now() + timeout)
      .has_value();
}

// Decodes an INVOKE payload; nullopt when it is malformed.
static std::optional<PeerInvoke> decode_invoke(const peer::Frame& frame) {
  // Decodes in two layers: parse_invoke splits out the channel and message, and the message is
  // then decoded as a standard method call. The returned FlValuePtr takes the decoded args.
  auto invoke = peer::parse_invoke(frame.payload);
  if (!invoke) return std::nullopt;
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(GBytes) bytes = g_bytes_new(invoke->message.data(), invoke->message.size());
  g_autofree gchar* name = nullptr;
  FlValue* args = nullptr;
  if (!fl_method_codec_decode_method_call(codec, bytes, &name, &args, nullptr)) {
    return std::nullopt;
  }
  return PeerInvoke{invoke->channel, name, FlValuePtr(args)};
}

// An empty channel or method matches anything. When both are empty the payload is not decoded at
// all, so a malformed INVOKE also matches.
static bool invoke_matches(const peer::Frame& frame, const std::string& channel,
                           const std::string& method) {
  if (!is_type(frame, peer::FrameType::Invoke)) return false;
  if (channel.empty() && method.empty()) return true;
  auto invoke = decode_invoke(frame);
  return invoke && (channel.empty() || invoke->channel == channel) &&
         (method.empty() || invoke->method == method);
}

std::optional<PeerInvoke> DartPeer::wait_invoke(const std::string& channel,
                                                const std::string& method,
                                                Timeout timeout) {
  auto frame = take(
      [&](const peer::Frame& f) { return invoke_matches(f, channel, method); },
      Clock::now() + timeout);
  if (!frame) return std::nullopt;
  return decode_invoke(*frame);
}

// Leaves matching frames queued, so a later wait_invoke can still take them. The whole queue is
// scanned again after each read.
bool DartPeer::has_invoke(const std::string& channel, const std::string& method,
                          Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const peer::Frame& f : queue_) {
      if (invoke_matches(f, channel, method)) return true;
    }
    if (!read_more(deadline)) return false;
  }
}

// Sends the whole buffer within kDefaultTimeout, continuing after partial sends and waiting for
// POLLOUT when the socket is full. MSG_NOSIGNAL makes a closed peer an error rather than a
// SIGPIPE. A send that returns zero gives false.
bool DartPeer::send_bytes(const peer::Bytes& bytes) {
  if (conn_fd_ < 0) return false;
  auto deadline = Clock::now() + kDefaultTimeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_fd(conn_fd_, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

// A failed send returns 0, and its id is still used up.
std::uint32_t DartPeer::send_raw_call(const std::string& channel,
                                      const peer::Bytes& message) {
  std::uint32_t id = next_call_id_++;
  if (!send_bytes(peer::make_frame(peer::FrameType::Call,
                                   peer::call_payload(id, channel, message)))) {
    return 0;
  }
  return id;
}

// An encoding failure returns 0 without sending anything or using up an id.
std::uint32_t DartPeer::send_call(const std::string& channel,
                                  const std::string& method, FlValue* args) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(GBytes) message =
      fl_method_codec_encode_method_call(codec, method.c_str(), args, nullptr);
  if (message == nullptr) return 0;
  return send_raw_call(channel, to_bytes(message));
}

// Replies carrying other ids stay queued. The matcher has already checked that the payload parses,
// so parsing it again here cannot give nullopt.
std::optional<PeerReply> DartPeer::wait_reply(std::uint32_t id, Timeout timeout) {
  auto frame = take(
      [id](const peer::Frame& f) {
        if (!is_type(f, peer::FrameType::Reply)) return false;
        auto reply = peer::parse_reply(f.payload);
        return reply && reply->id == id;
      },
      Clock::now() + timeout);
  if (!frame) return std::nullopt;
  return decode_peer_reply(peer::parse_reply(frame->payload)->response);
}

// A failed send gives nullopt at once, without waiting.
std::optional<PeerReply> DartPeer::call(const std::string& channel,
                                        const std::string& method, FlValue* args,
                                        Timeout timeout) {
  std::uint32_t id = send_call(channel, method, args);
  if (id == 0) return std::nullopt;
  return wait_reply(id, timeout);
}

// Reads and queues frames until the shell closes the connection. A timeout returns false, but a
// read that ends the connection through end of stream, an error or a bad frame counts as closed.
bool DartPeer::wait_closed(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (!closed_) {
    if (!read_more(deadline) && !closed_) return false;
  }
  return true;
}

}  // namespace quaystep::testing
