/*
 * Checks the wire format byte for byte. Reply builders and encoder fields are compared with
 * hand-built bytes. Decoding scenarios run a sequence of reads on a buffer and then check
 * finish(). Every truncation of a config must fail without moving the position. Port-number
 * parsing is checked at the int64 limits. decoder_for builds each request buffer in the form the
 * decoder takes ownership of.
 */
#include "bridge/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace quaystep {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A request buffer as the library allocates it: malloc'd, `slack` zero
// bytes after the data, owned by the decoder.
WireDecoder decoder_for(const Bytes& data, std::size_t slack = 0,
                        std::optional<std::int32_t> data_length = std::nullopt) {
  // Slack bytes sit inside the buffer but beyond the data length, so reads may reach them while
  // finish() does not count them as data.
  const std::size_t length = data.size() + slack;
  // Static, so the decoder never frees it; it is handed over only with length 0.
  static std::uint8_t placeholder[1];  // a zero-length buffer is not an allocation
  auto* buffer =
      length == 0 ? placeholder : static_cast<std::uint8_t*>(std::calloc(length, 1));
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  // By default the data length is the size of the data without slack.
  return WireDecoder(buffer, static_cast<std::int32_t>(length),
                     data_length.value_or(static_cast<std::int32_t>(data.size())));
}

template <class T>
bool gives(const DecodeResult<T>& result, const T& value) {
  // An error result never matches a value.
  return result.has_value() && *result == value;
}

Bytes take_bytes(WireEncoder& out) { return out.take().to_vector(); }

QuaystepAsset sample_asset(std::string id, std::uint64_t size) {
  // Fields follow QuaystepAsset's member order, with the size seventh.
  return {id, "1.0.0", "Full", id + ".nupkg", "ab", "cd", size, "md", "html"};
}

TEST(WireReplies, BuildersProduceTheDocumentedBytes) {
  EXPECT_EQ(reply_success().to_vector(), (Bytes{0x00}));
  EXPECT_EQ(reply_stream_end().to_vector(), (Bytes{0x02}));
  // 100 is 0x64, low byte first. -2 as a 16-bit two's complement value is 0xFFFE, written FE FF.
  EXPECT_EQ(reply_stream_item(100).to_vector(), (Bytes{0x00, 0x64, 0x00}));
  EXPECT_EQ(reply_stream_item(-2).to_vector(), (Bytes{0x00, 0xFE, 0xFF}));
  // Kind 01, then the length 2 as four little-endian bytes, then the text.
  EXPECT_EQ(reply_api_error("no").to_vector(), (Bytes{0x01, 2, 0, 0, 0, 'n', 'o'}));
  EXPECT_EQ(reply_failure("").to_vector(), (Bytes{0x03, 0, 0, 0, 0}));
}

TEST(WireEncoder, ScalarsAreLittleEndianAndUnpadded) {
  WireEncoder out(ReplyKind::Success);
  out.put_bool(true);
  out.put_i32(0x04030201);
  out.put_u64(258);
  out.put_string("");
  out.put_bool(false);
  // In order: 00 kind and 01 true. Then 01 02 03 04 for 0x04030201, and 02 01 plus six zeros for
  // 258. Then four zeros for the empty string's length, and 00 for false.
  EXPECT_EQ(take_bytes(out), (Bytes{0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x02, 0x01, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0x00}));
}

TEST(WireEncoder, AssetPutsSizeSeventh) {
  WireEncoder out(ReplyKind::Success);
  out.put_asset({"P", "V", "T", "F", "1", "2", 258, "M", "H"});
  Bytes expected{0x00};
  // Each one-character string is a length of 1 followed by its byte.
  for (char field : std::string("PVTF12")) {
    expected.insert(expected.end(), {1, 0, 0, 0, static_cast<std::uint8_t>(field)});
  }
  // 258 as eight little-endian bytes, between the digests and the notes.
  expected.insert(expected.end(), {0x02, 0x01, 0, 0, 0, 0, 0, 0});
  for (char field : std::string("MH")) {
    expected.insert(expected.end(), {1, 0, 0, 0, static_cast<std::uint8_t>(field)});
  }
  EXPECT_EQ(take_bytes(out), expected);
}

TEST(WireEncoder, UpdateInfoLayout) {
  const QuaystepAsset target = sample_asset("t", 1);
  WireEncoder just_target(ReplyKind::Success);
  just_target.put_asset(target);
  const Bytes target_bytes = take_bytes(just_target);
  // The leading kind byte is dropped so that the bare record can be spliced into the expected
  // bytes.
  const Bytes asset_only(target_bytes.begin() + 1, target_bytes.end());

  // No base, no deltas: absent base, empty list, then the Downgrade byte.
  WireEncoder bare(ReplyKind::Success);
  bare.put_opt_update_info(UpdateInfo{target, std::nullopt, {}, true});
  // 00 is the kind byte; 01 says the update info is present.
  Bytes expected{0x00, 0x01};
  expected.insert(expected.end(), asset_only.begin(), asset_only.end());
  // 00 for no base, four zero bytes for an empty delta count, then 01 for Downgrade.
  expected.insert(expected.end(), {0x00, 0, 0, 0, 0, 0x01});
  EXPECT_EQ(take_bytes(bare), expected);

  // Base and two deltas, records in place.
  WireEncoder full(ReplyKind::Success);
  full.put_update_info(UpdateInfo{target, target, {target, target}, false});
  Bytes expected_full{0x00};
  expected_full.insert(expected_full.end(), asset_only.begin(), asset_only.end());
  // The base is present, so 01 comes before its record.
  expected_full.push_back(0x01);
  expected_full.insert(expected_full.end(), asset_only.begin(), asset_only.end());
  expected_full.insert(expected_full.end(), {2, 0, 0, 0});
  for (int i = 0; i < 2; ++i) {
    expected_full.insert(expected_full.end(), asset_only.begin(), asset_only.end());
  }
  expected_full.push_back(0x00);
  EXPECT_EQ(take_bytes(full), expected_full);

  WireEncoder absent(ReplyKind::Success);
  absent.put_opt_update_info(std::nullopt);
  EXPECT_EQ(take_bytes(absent), (Bytes{0x00, 0x00}));
}

// One decoding scenario: bytes in, a sequence of reads, the outcome.
struct DecodeCase {
  const char* name;
  Bytes data;
  // The reads run in order and stop at the first that does not give its expected result.
  std::function<bool(WireDecoder&)> reads;  // true when every read gave what it should
  // Whether finish() should succeed after the reads.
  bool finishes;
  std::size_t slack = 0;
};

TEST(WireDecoder, Cases) {
  const DecodeCase cases[] = {
      {"no arguments, no data", {}, [](WireDecoder&) { return true; }, true},
      {"empty string", {0, 0, 0, 0},
       [](WireDecoder& in) { return in.read_string() == std::string(); }, true},
      {"length -1 is empty and the next field follows the length",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](WireDecoder& in) {
         // The -1 length consumes only its four bytes, so the bool reads the 0x01 after it.
         return in.read_string() == std::string() && in.read_bool() == true;
       },
       true},
      {"other negative lengths are empty too", {0x00, 0x00, 0x00, 0x80},
       [](WireDecoder& in) { return in.read_string() == std::string(); }, true},
      {"absent optional string", {0x00},
       [](WireDecoder& in) { return gives(in.read_opt_string(), std::optional<std::string>()); },
       true},
      {"present optional string", {0x01, 2, 0, 0, 0, 'o', 'k'},
       [](WireDecoder& in) { return gives(in.read_opt_string(), std::optional<std::string>("ok")); },
       true},
      {"optional bool present and false", {0x01, 0x00},
       [](WireDecoder& in) { return gives(in.read_opt_bool(), std::optional<bool>(false)); }, true},
      {"presence 02 counts as present, value 02 as true", {0x02, 0x02},
       [](WireDecoder& in) { return gives(in.read_opt_bool(), std::optional<bool>(true)); }, true},
      {"absent optional bool", {0x00},
       [](WireDecoder& in) { return gives(in.read_opt_bool(), std::optional<bool>()); }, true},
      {"config", {3, 0, 0, 0, 'u', 'r', 'l', 0x01, 1, 0, 0, 0, 'b', 0x01},
       [](WireDecoder& in) {
         return in.read_config() == QuaystepConfig{"url", "b", true};
       },
       true},
      {"one byte more than the arguments need", {0x00, 0x00},
       [](WireDecoder& in) { return gives(in.read_opt_bool(), std::optional<bool>()); }, false},
      {"the same byte beyond the data length is ignored", {0x00},
       [](WireDecoder& in) { return gives(in.read_opt_bool(), std::optional<bool>()); }, true, 1},
      {"invalid UTF-8 fails the read", {2, 0, 0, 0, 0xC3, 0x28},
       [](WireDecoder& in) { return !in.read_string().has_value(); }, false},
      {"huge length fails at the end without allocating", {0xFF, 0xFF, 0xFF, 0x7F, 'a'},
       [](WireDecoder& in) { return !in.read_string().has_value() && in.position() == 0; },
       false},
      {"empty buffer for a function with arguments", {},
       [](WireDecoder& in) { return !in.read_bool().has_value(); }, true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    WireDecoder in = decoder_for(c.data, c.slack);
    EXPECT_TRUE(c.reads(in));
    // finish() runs in every case, which also frees each buffer.
    EXPECT_EQ(in.finish().has_value(), c.finishes);
  }
}

TEST(WireDecoder, ReadsPastTheDataLengthAreCaughtByFinishing) {
  // Buffer holds a bool, but the Dart side said it wrote nothing.
  WireDecoder in = decoder_for({0x01}, 0, 0);
  EXPECT_EQ(in.read_bool(), true);
  EXPECT_FALSE(in.finish().has_value());
}

TEST(WireDecoder, EveryTruncationOfAConfigFails) {
  // The url "url" has length 3, then the channel "ch" is present, then allow_downgrade is false.
  const Bytes full{3, 0, 0, 0, 'u', 'r', 'l', 0x01, 2, 0, 0, 0, 'c', 'h', 0x00};
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    WireDecoder in = decoder_for(cut);
    auto config = in.read_config();
    ASSERT_FALSE(config.has_value());
    // Every cut, even one inside a string or a length, surfaces the message from take().
    EXPECT_NE(config.error().message.find("unexpected end"), std::string::npos);
    EXPECT_EQ(in.position(), 0u);  // a failed read consumes nothing
  }
  WireDecoder in = decoder_for(full);
  EXPECT_EQ(in.read_config(), (QuaystepConfig{"url", "ch", false}));
  EXPECT_TRUE(in.finish().has_value());
}

struct PortCase {
  const char* text;
  std::optional<std::int64_t> port;
};

TEST(WireDecoder, ProgressSinkPortNumbers) {
  const PortCase cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port_number(c.text), c.port);
  }
}

TEST(WireDecoder, BadProgressSinkFailsTheRead) {
  // The string "5 " has a trailing space, so the port is rejected and the error quotes the text.
  WireDecoder in = decoder_for({2, 0, 0, 0, '5', ' '});
  auto sink = in.read_progress_sink();
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().message.find("\"5 \""), std::string::npos) << sink.error().message;
}

}  // namespace
}  // namespace quaystep
