// platform/flutter/dart_peer_frame.h
//
// Frames exchanged with the process that plays the Dart side over a Unix
// stream socket. Every frame is a little-endian u32 body length, then the
// body; the body's first byte is its type. Shared by the embedder's messenger
// and the test peer so that both ends agree byte for byte. Plain functions
// and a reader object with no shared state: use each reader from one thread.
#ifndef PLATFORM_FLUTTER_DART_PEER_FRAME_H_
#define PLATFORM_FLUTTER_DART_PEER_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivale::peer {

using Bytes = std::vector<std::uint8_t>;

enum class FrameType : std::uint8_t {
  Hello = 1,       // to the peer: entry-point arguments, a codec list of strings
  FirstFrame = 2,  // to the peer: nothing more
  Call = 3,        // from the peer: id, channel, encoded method call
  Reply = 4,       // to the peer: id, envelope (empty: not implemented)
  Invoke = 5,      // to the peer: channel, encoded method call
};

// Bodies above this are refused: no real message comes near it, and a
// corrupt length must not make the reader allocate gigabytes.
constexpr std::uint32_t kMaxFrameBody = 64u << 20;

// A whole frame: length prefix, type byte, then payload.
Bytes make_frame(FrameType type, std::span<const std::uint8_t> payload);

void put_u32(Bytes& out, std::uint32_t value);

struct CallFrame {
  std::uint32_t id = 0;
  std::string channel;
  Bytes message;  // standard method codec method call
};

struct ReplyFrame {
  std::uint32_t id = 0;
  Bytes response;  // envelope, or empty for not implemented
};

struct InvokeFrame {
  std::string channel;
  Bytes message;  // standard method codec method call
};

Bytes call_payload(std::uint32_t id, std::string_view channel,
                   std::span<const std::uint8_t> message);
Bytes reply_payload(std::uint32_t id, std::span<const std::uint8_t> response);
Bytes invoke_payload(std::string_view channel,
                     std::span<const std::uint8_t> message);

// Parsers take the payload (the body after its type byte); nullopt when it is
// too short for its fixed fields or its channel length.
std::optional<CallFrame> parse_call(std::span<const std::uint8_t> payload);
std::optional<ReplyFrame> parse_reply(std::span<const std::uint8_t> payload);
std::optional<InvokeFrame> parse_invoke(std::span<const std::uint8_t> payload);

struct Frame {
  std::uint8_t type = 0;  // raw, so that unknown types can be reported
  Bytes payload;
};

// Cuts a byte stream into frames.
class FrameReader {
 public:
  enum class Status { Frame, NeedMore, Bad };

  void feed(const std::uint8_t* data, std::size_t length);
  // Frame: *out holds the next frame. Bad: a length of 0 or above
  // kMaxFrameBody; the stream cannot be resynchronised after it.
  Status next(Frame* out);

 private:
  Bytes buffer_;
  std::size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace lumivale::peer

#endif  // PLATFORM_FLUTTER_DART_PEER_FRAME_H_
