/*
 * Tests the frame format: the exact bytes of a call and a reply, round trips through the parsers
 * and FrameReader, refusal of truncated payloads and out-of-range lengths, and a frame delivered
 * one byte at a time.
 */
#include "platform/flutter/dart_peer_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace quaystep {
namespace {

namespace peer = lumivale::peer;
using peer::Bytes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DartPeerFrame, CallFrameMatchesTheDocumentedBytes) {
  // The method call is opaque to the framing; only its 8-byte length matters here.
  Bytes method_call = join({{0x07, 0x05}, text("close"), {0x00}});
  Bytes frame = peer::make_frame(
      peer::FrameType::Call,
      peer::call_payload(7, "app.lumivale/window", method_call));
  // The payload is 4 id bytes, 4 channel-length bytes (19 = 0x13), 19 channel bytes and 8 message
  // bytes, 35 in all. That makes the body length 36 = 0x24, and the type byte 0x03 follows it.
  Bytes expected = join({{0x24, 0, 0, 0, 0x03, 7, 0, 0, 0, 0x13, 0, 0, 0},
                         text("app.lumivale/window"), method_call});
  EXPECT_EQ(frame, expected);

  peer::FrameReader reader;
  reader.feed(frame.data(), frame.size());
  peer::Frame got;
  ASSERT_EQ(reader.next(&got), peer::FrameReader::Status::Frame);
  EXPECT_EQ(got.type, 3);
  auto call = peer::parse_call(got.payload);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->channel, "app.lumivale/window");
  EXPECT_EQ(call->message, method_call);
  // The reader consumed the whole frame, so nothing is left to cut.
  EXPECT_EQ(reader.next(&got), peer::FrameReader::Status::NeedMore);
}

TEST(DartPeerFrame, ReplyAndInvokeRoundTrip) {
  Bytes reply = peer::make_frame(peer::FrameType::Reply,
                                 peer::reply_payload(7, Bytes{0x00, 0x00}));
  // The body is the type byte, the 4 id bytes and the 2 response bytes: 7.
  EXPECT_EQ(reply, (Bytes{0x07, 0, 0, 0, 0x04, 7, 0, 0, 0, 0x00, 0x00}));
  // Skipping 5 bytes removes the length prefix and the type byte, which leaves what the reader
  // would hand to parse_reply.
  auto parsed = peer::parse_reply(Bytes(reply.begin() + 5, reply.end()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->response, (Bytes{0x00, 0x00}));

  auto invoke = peer::parse_invoke(peer::invoke_payload("c", Bytes{1, 2}));
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(invoke->channel, "c");
  EXPECT_EQ(invoke->message, (Bytes{1, 2}));
}

TEST(DartPeerFrame, ShortPayloadsAreRefused) {
  Bytes call = peer::call_payload(1, "chan", {});
  // Every proper prefix of a valid call payload must be refused. Prefixes shorter than 8 bytes
  // fail the fixed fields, and longer ones fail the channel bytes.
  for (size_t n = 0; n < call.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(peer::parse_call(Bytes(call.begin(), call.begin() + n)));
  }
  EXPECT_TRUE(peer::parse_call(call));
  EXPECT_FALSE(peer::parse_reply(Bytes{1, 0, 0}));
  // Channel length 5 with only one byte after it.
  EXPECT_FALSE(peer::parse_invoke(Bytes{5, 0, 0, 0, 'a'}));
  // A channel length near 2^32 must not wrap the bounds check.
  EXPECT_FALSE(peer::parse_invoke(Bytes{0xff, 0xff, 0xff, 0xff, 'a'}));
}

TEST(DartPeerFrame, ReaderRefusesImpossibleLengthsAndWaitsForPartialFrames) {
  const Bytes bad[] = {{0, 0, 0, 0}, {0x01, 0x00, 0x00, 0x04}};  // 0, 64 MiB + 1
  for (const Bytes& b : bad) {
    peer::FrameReader reader;
    reader.feed(b.data(), b.size());
    peer::Frame frame;
    EXPECT_EQ(reader.next(&frame), peer::FrameReader::Status::Bad);
  }
  Bytes first = peer::make_frame(peer::FrameType::FirstFrame, {});
  EXPECT_EQ(first, (Bytes{1, 0, 0, 0, 2}));
  peer::FrameReader reader;
  peer::Frame frame;
  for (size_t i = 0; i < first.size(); ++i) {
    // Before each byte arrives the reader must still report NeedMore, including after the 4 length
    // bytes have arrived with no body yet.
    EXPECT_EQ(reader.next(&frame), peer::FrameReader::Status::NeedMore);
    reader.feed(&first[i], 1);
  }
  ASSERT_EQ(reader.next(&frame), peer::FrameReader::Status::Frame);
  EXPECT_EQ(frame.type, 2);
  // A body length of 1 is just the type byte, so the payload is empty.
  EXPECT_TRUE(frame.payload.empty());
}

}  // namespace
}  // namespace quaystep
