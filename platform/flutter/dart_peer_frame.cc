/*
 * Builds and parses the length-prefixed frames and their payloads, and cuts a received byte stream
 * back into frames. Integers are little-endian u32, and a channel is a u32 length followed by its
 * raw bytes. Message and response bytes are the unprefixed tail of a payload, so they run to its
 * end. A sender builds a payload with call_payload, reply_payload or invoke_payload and wraps it
 * with make_frame. A receiver feeds bytes to a FrameReader, takes frames with next, and picks the
 * parser by the type byte.
 */
#include "platform/flutter/dart_peer_frame.h"

namespace lumivale::peer {

namespace {

// Assembles a little-endian u32 from the four bytes at at; callers make sure all four are there.
// For example, the bytes 0x13,0,0,0 give 19.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) |
         static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_channel(Bytes& out, std::string_view channel) {
  put_u32(out, static_cast<std::uint32_t>(channel.size()));
  out.insert(out.end(), channel.begin(), channel.end());
}

// Reads "u32 length, bytes" at *at; nullopt when the payload is too short.
std::optional<std::string> take_channel(std::span<const std::uint8_t> payload,
                                        std::size_t* at) {
  // Subtracting from the size, instead of adding to *at, keeps the check from overflowing; *at
  // never exceeds the payload size here.
  if (payload.size() - *at < 4) return std::nullopt;
  std::uint32_t length = get_u32(payload, *at);
  *at += 4;
  // The same form guards the channel length. A length near 2^32 with one byte left compares 1 <
  // length and fails instead of wrapping.
  if (payload.size() - *at < length) return std::nullopt;
  std::string channel(reinterpret_cast<const char*>(payload.data() + *at),
                      length);
  *at += length;
  return channel;
}

}  // namespace

void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

Bytes make_frame(FrameType type, std::span<const std::uint8_t> payload) {
  Bytes frame;
  frame.reserve(4 + 1 + payload.size());
  // The length counts the type byte, so an empty payload gives 1 and a 35-byte payload gives 0x24.
  put_u32(frame, static_cast<std::uint32_t>(1 + payload.size()));
  frame.push_back(static_cast<std::uint8_t>(type));
  append(frame, payload);
  return frame;
}

Bytes call_payload(std::uint32_t id, std::string_view channel,
                   std::span<const std::uint8_t> message) {
  Bytes out;
  put_u32(out, id);
  put_channel(out, channel);
  append(out, message);
  return out;
}

Bytes reply_payload(std::uint32_t id, std::span<const std::uint8_t> response) {
  Bytes out;
  put_u32(out, id);
  append(out, response);
  return out;
}

Bytes invoke_payload(std::string_view channel,
                     std::span<const std::uint8_t> message) {
  Bytes out;
  put_channel(out, channel);
  append(out, message);
  return out;
}

std::optional<CallFrame> parse_call(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  CallFrame call;
  call.id = get_u32(payload, 0);
  std::size_t at = 4;
  auto channel = take_channel(payload, &at);
  if (!channel) return std::nullopt;
  call.channel = std::move(*channel);
  call.message.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.end());
  return call;
}

std::optional<ReplyFrame> parse_reply(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  ReplyFrame reply;
  reply.id = get_u32(payload, 0);
  reply.response.assign(payload.begin() + 4, payload.end());
  return reply;
}

std::optional<InvokeFrame> parse_invoke(std::span<const std::uint8_t> payload) {
  std::size_t at = 0;
  auto channel = take_channel(payload, &at);
  if (!channel) return std::nullopt;
  InvokeFrame invoke;
  invoke.channel = std::move(*channel);
  invoke.message.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                        payload.end());
  return invoke;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t length) {
  // Once every buffered byte has been consumed the buffer is emptied, so a reader that keeps up
  // never grows.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
}

FrameReader::Status FrameReader::next(Frame* out) {
  std::span<const std::uint8_t> unread(buffer_.data() + start_,
                                       buffer_.size() - start_);
  if (unread.size() < 4) return Status::NeedMore;
  std::uint32_t length = get_u32(unread, 0);
  // A body of zero cannot hold the type byte, and the cap stops a corrupt length from making the
  // reader buffer a huge body.
  if (length == 0 || length > kMaxFrameBody) return Status::Bad;
  if (unread.size() - 4 < length) return Status::NeedMore;
  out->type = unread[4];
  out->payload.assign(unread.begin() + 5, unread.begin() + 4 + length);
  start_ += 4 + length;
  // The consumed prefix is dropped only when it is past 64 KiB and more than half the buffer, so
  // erasing stays rare next to the bytes consumed. For example, start_ 70000 in a 100000-byte
  // buffer is erased.
  if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return Status::Frame;
}

}  // namespace lumivale::peer
