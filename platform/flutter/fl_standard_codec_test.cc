/*
 * Tests the standard message codec and the standard method codec against fixed byte sequences.
 * Each value case pairs a constructor with its exact encoding. One test encodes and decodes every
 * case, and another feeds every shorter prefix of each encoding to the decoder and expects an
 * out-of-data error. Further tests cover the variable-length size header, typed-list padding
 * measured from the message start, and malformed inputs with their error codes. The rest covers
 * method calls, envelopes and responses of the method codec.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flutter_linux/fl_standard_message_codec.h"
#include "flutter_linux/fl_standard_method_codec.h"

namespace quaystep {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes so gtest can compare and print them as a vector.
Bytes to_vector(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  return Bytes(data, data + size);
}

// Encodes with a fresh standard message codec. A failure is recorded as a non-fatal test failure
// carrying the codec's message, and the empty result then fails the caller's byte comparison as
// well.
Bytes encode(FlValue* value) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes =
      fl_message_codec_encode_message(FL_MESSAGE_CODEC(codec), value, &error);
  EXPECT_NE(bytes, nullptr) << (error ? error->message : "");
  return bytes ? to_vector(bytes) : Bytes{};
}

// Decodes bytes; on failure gives nullptr and the error code in *code.
FlValue* decode(const Bytes& input, int* code = nullptr) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  // An exactly sized copy, so that ASan sees any read past the end.
  auto* copy = static_cast<uint8_t*>(g_memdup2(input.data(), input.size()));
  // g_bytes_new_take owns copy from here, so it is freed with bytes.
  g_autoptr(GBytes) bytes = g_bytes_new_take(copy, input.size());
  g_autoptr(GError) error = nullptr;
  FlValue* value =
      fl_message_codec_decode_message(FL_MESSAGE_CODEC(codec), bytes, &error);
  // A NULL result must come with an error in the message codec domain, and its code goes to *code
  // for tests that check which failure occurred. A returned value belongs to the caller.
  if (value == nullptr) {
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(error->domain, FL_MESSAGE_CODEC_ERROR);
    if (code != nullptr) *code = error->code;
  }
  return value;
}

Bytes repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Joins parts in order, so expected encodings can be written as header, padding and payload
// pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Least significant byte first, as for every multi-byte number in these encodings.
constexpr uint8_t kOneF64[] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};  // 1.0
const Bytes kOne(std::begin(kOneF64), std::end(kOneF64));

// name labels failures, make returns a new value the caller owns, and bytes is its exact expected
// encoding.
struct ValueCase {
  const char* name;
  std::function<FlValue*()> make;
  Bytes bytes;
};

// Built once on first use and shared by both tests that walk every case.
const std::vector<ValueCase>& value_cases() {
  static const std::vector<ValueCase> cases = {
      {"null", [] { return fl_value_new_null(); }, {0x00}},
      {"true", [] { return fl_value_new_bool(true); }, {0x01}},
      {"false", [] { return fl_value_new_bool(false); }, {0x02}},
      {"int 1", [] { return fl_value_new_int(1); }, {0x03, 1, 0, 0, 0}},
      {"int -1", [] { return fl_value_new_int(-1); }, {0x03, 0xff, 0xff, 0xff, 0xff}},
      {"int32 max", [] { return fl_value_new_int(INT32_MAX); },
       {0x03, 0xff, 0xff, 0xff, 0x7f}},
      {"int32 min", [] { return fl_value_new_int(INT32_MIN); },
       {0x03, 0x00, 0x00, 0x00, 0x80}},
      {"int32 max + 1", [] { return fl_value_new_int(int64_t{INT32_MAX} + 1); },
       {0x04, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"int32 min - 1", [] { return fl_value_new_int(int64_t{INT32_MIN} - 1); },
       {0x04, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff}},
      {"int64 min", [] { return fl_value_new_int(INT64_MIN); },
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"float 1.0 (padded to 8)", [] { return fl_value_new_float(1.0); },
       concat({{0x06}, repeat(0, 7), kOne})},
      {"empty string", [] { return fl_value_new_string(""); }, {0x07, 0x00}},
      {"string", [] { return fl_value_new_string("h\xc3\xa9"); },
       {0x07, 0x03, 'h', 0xc3, 0xa9}},
      {"uint8 list", [] {
         // The raw bytes follow the one-byte count with no padding.
         const uint8_t v[] = {1, 2, 255};
         return fl_value_new_uint8_list(v, 3);
       }, {0x08, 0x03, 1, 2, 255}},
      {"int32 list (2 bytes padding)", [] {
         // Type and count take two bytes, so two zero bytes put the int32 elements at offset 4,
         // followed by 1 and -1 low byte first.
         const int32_t v[] = {1, -1};
         return fl_value_new_int32_list(v, 2);
       }, {0x09, 0x02, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"int64 list (6 bytes padding)", [] {
         // Two header bytes plus six padding bytes put the int64 element at offset 8.
         const int64_t v[] = {2};
         return fl_value_new_int64_list(v, 1);
       }, concat({{0x0a, 0x01}, repeat(0, 6), {2, 0, 0, 0, 0, 0, 0, 0}})},
      {"float32 list", [] {
         // Two padding bytes put the float at offset 4; 1.0f appears as 0, 0, 0x80, 0x3f.
         const float v[] = {1.0f};
         return fl_value_new_float32_list(v, 1);
       }, {0x0e, 0x01, 0, 0, 0, 0, 0x80, 0x3f}},
      {"float64 list", [] {
         // Same layout as the int64 list: padding to offset 8, then the double.
         const double v[] = {1.0};
         return fl_value_new_float_list(v, 1);
       }, concat({{0x0b, 0x01}, repeat(0, 6), kOne})},
      {"empty typed list still pads", [] {
         // Padding is written even with no elements, so an empty int64 list takes eight bytes.
         return fl_value_new_int64_list(nullptr, 0);
       }, concat({{0x0a, 0x00}, repeat(0, 6)})},
      {"list", [] {
         // Elements follow the count with no separators: int 1 as type 3 plus four bytes, then the
         // string "a".
         FlValue* l = fl_value_new_list();
         fl_value_append_take(l, fl_value_new_int(1));
         fl_value_append_take(l, fl_value_new_string("a"));
         return l;
       }, {0x0c, 0x02, 0x03, 1, 0, 0, 0, 0x07, 0x01, 'a'}},
      {"map", [] {
         // Entries are expected in insertion order, each key directly followed by its value; the
         // null key shows that keys need not be strings.
         FlValue* m = fl_value_new_map();
         fl_value_set_string_take(m, "a", fl_value_new_int(1));
         fl_value_set_take(m, fl_value_new_null(), fl_value_new_bool(true));
         return m;
       }, {0x0d, 0x02, 0x07, 0x01, 'a', 0x03, 1, 0, 0, 0, 0x00, 0x01}},
      {"nested empty containers", [] {
         // An empty container is just its type byte and a zero count.
         FlValue* l = fl_value_new_list();
         fl_value_append_take(l, fl_value_new_list());
         fl_value_append_take(l, fl_value_new_map());
         return l;
       }, {0x0c, 0x02, 0x0c, 0x00, 0x0d, 0x00}},
      {"padding counts from the message start", [] {
         // The float's type byte lands at offset 6, so one zero byte, not the seven a lone float
         // gets, brings the value to offset 8.
         FlValue* l = fl_value_new_list();
         fl_value_append_take(l, fl_value_new_string("ab"));
         fl_value_append_take(l, fl_value_new_float(1.0));
         return l;
       }, concat({{0x0c, 0x02, 0x07, 0x02, 'a', 'b', 0x06, 0x00}, kOne})},
      {"float32 list inside a map", [] {
         // The list's count sits at offset 6, so one zero byte aligns the two floats at offsets 8
         // and 12.
         FlValue* m = fl_value_new_map();
         const float v[] = {1.0f, 1.0f};
         fl_value_set_string_take(m, "k", fl_value_new_float32_list(v, 2));
         return m;
       }, {0x0d, 0x01, 0x07, 0x01, 'k', 0x0e, 0x02, 0x00,
           0, 0, 0x80, 0x3f, 0, 0, 0x80, 0x3f}},
  };
  return cases;
}

// For each case the encoding must match exactly, and decoding those bytes must give a value equal
// to a freshly made one.
TEST(StandardMessageCodec, EncodesEveryTypeByteForByteAndDecodesBack) {
  for (const ValueCase& c : value_cases()) {
    SCOPED_TRACE(c.name);
    g_autoptr(FlValue) value = c.make();
    EXPECT_EQ(encode(value), c.bytes);
    g_autoptr(FlValue) back = decode(c.bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(fl_value_equal(value, back));
  }
}

// Cuts each encoding to every shorter length, zero included; each prefix must fail with
// OUT_OF_DATA rather than return a value or another error code.
TEST(StandardMessageCodec, EveryTruncationIsAnErrorNotACrash) {
  for (const ValueCase& c : value_cases()) {
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(length));
      // -1 stays if decoding succeeds, so an accepted prefix also fails the code check.
      int code = -1;
      g_autoptr(FlValue) value =
          decode(Bytes(c.bytes.begin(), c.bytes.begin() + length), &code);
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(code, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA);
    }
  }
}

// Sizes below 254 take one byte, up to 0xffff "254 + u16", above "255 + u32".
struct SizeCase {
  uint32_t size;
  Bytes header;
};
// For example, 70000 is 0x00011170 and is written after the 0xff marker, low byte first, as 70 11
// 01 00. 254 and 255 need the three-byte form because those byte values are the markers.
const SizeCase kSizeCases[] = {
    {0, {0x00}},
    {253, {0xfd}},
    {254, {0xfe, 0xfe, 0x00}},
    {255, {0xfe, 0xff, 0x00}},
    {65535, {0xfe, 0xff, 0xff}},
    {65536, {0xff, 0x00, 0x00, 0x01, 0x00}},
    {70000, {0xff, 0x70, 0x11, 0x01, 0x00}},
};

// Checks each header through write_size and read_size on their own, then as the prefix of a string
// and of a list of that many elements.
TEST(StandardMessageCodec, SizeBoundariesForStringsListsAndMaps) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.size);
    g_autoptr(GByteArray) raw = g_byte_array_new();
    fl_standard_message_codec_write_size(codec, raw, c.size);
    EXPECT_EQ(Bytes(raw->data, raw->data + raw->len), c.header);
    g_autoptr(GBytes) raw_bytes = g_bytes_new(raw->data, raw->len);
    size_t offset = 0;
    uint32_t size = 0;
    // read_size must consume exactly the header and leave offset at its length, e.g. 5 for 70000.
    ASSERT_TRUE(fl_standard_message_codec_read_size(codec, raw_bytes, &offset,
                                                    &size, nullptr));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(offset, c.header.size());

    // The text follows the header directly, with no terminator.
    std::string text(c.size, 'x');
    g_autoptr(FlValue) string_value = fl_value_new_string(text.c_str());
    EXPECT_EQ(encode(string_value),
              concat({{0x07}, c.header, Bytes(text.begin(), text.end())}));

    g_autoptr(FlValue) list = fl_value_new_list();
    // Each null element is the single byte 0x00, so the body is c.size zero bytes; the largest
    // case builds 70000 elements.
    for (uint32_t i = 0; i < c.size; ++i) {
      fl_value_append_take(list, fl_value_new_null());
    }
    EXPECT_EQ(encode(list), concat({{0x0c}, c.header, repeat(0x00, c.size)}));
    // Decoding back must give the same element count, which takes the size header through the
    // decoder.
    g_autoptr(FlValue) back = decode(encode(list));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(fl_value_get_length(back), c.size);
  }
}

// An int32 list after a string of n bytes inside a list: the elements must
// start on a multiple of 4 from the message start, whatever n is.
TEST(StandardMessageCodec, TypedListPaddingFollowsTheOffset) {
  // The header length 6 + n takes every remainder modulo 4 twice as n runs from 0 to 7.
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    g_autoptr(FlValue) list = fl_value_new_list();
    fl_value_append_take(list, fl_value_new_string(std::string(n, 's').c_str()));
    const int32_t v[] = {7};
    fl_value_append_take(list, fl_value_new_int32_list(v, 1));
    Bytes bytes = encode(list);
    size_t header = 2 + 2 + n + 2;  // list type+size, string type+size+text, list type+size
    // Rounds header up to a multiple of 4: n = 1 gives 7 and 8 with one padding byte, and n = 2
    // gives 8 and 8 with none.
    size_t padded = (header + 3) / 4 * 4;
    // The message ends with the single 4-byte element right after the padding.
    ASSERT_EQ(bytes.size(), padded + 4);
    EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(header),
                    bytes.begin() + static_cast<long>(padded)),
              repeat(0, padded - header));
    // Only the low byte of the little-endian 7 is checked; the round trip below covers the rest.
    EXPECT_EQ(bytes[padded], 7);
    g_autoptr(FlValue) back = decode(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(fl_value_equal(list, back));
  }
}

// bytes must make the decoder fail with the codec error code given in code.
struct BadInput {
  const char* name;
  Bytes bytes;
  int code;
};

TEST(StandardMessageCodec, GarbageIsRejectedWithAnError) {
  // 100000 nested one-element lists closed by a null: the input is complete, but it must be
  // refused with FAILED for its depth.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x0c);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  // The string, int64 list and list cases declare sizes far beyond the bytes present and expect
  // OUT_OF_DATA, as does a map whose last key has no value.
  const BadInput cases[] = {
      {"unknown type", {0x0f}, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"type 255", {0xff}, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"large integer text", {0x05, 0x01, '1'}, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"trailing byte", {0x00, 0x00}, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA},
      {"string longer than input", {0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 'a'},
       FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"huge int64 list", {0x0a, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0},
       FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"huge list of nothing", {0x0c, 0xff, 0xff, 0xff, 0xff, 0xff},
       FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"map missing its last value", {0x0d, 0x01, 0x00}, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"nesting too deep", deep, FL_MESSAGE_CODEC_ERROR_FAILED},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    int code = -1;
    g_autoptr(FlValue) value = decode(c.bytes, &code);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(code, c.code);
  }
}

// --- Method codec ---------------------------------------------------------

FlMethodCodec* method_codec() {
  // Returns a new reference, upcast to the base type that the fl_method_codec_* wrappers take.
  return FL_METHOD_CODEC(fl_standard_method_codec_new());
}

// An exactly sized heap copy owned by the GBytes, as in decode.
GBytes* gbytes(const Bytes& b) {
  return g_bytes_new_take(g_memdup2(b.data(), b.size()), b.size());
}

// A method call is the name as a string value followed by the arguments; NULL arguments are
// written as a null value.
TEST(StandardMethodCodec, MethodCallsByteForByte) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(FlValue) number = fl_value_new_int(42);
  g_autoptr(FlValue) real = fl_value_new_float(1.0);
  struct {
    const char* name;
    FlValue* args;
    Bytes bytes;
  } cases[] = {
      {"foo", nullptr, {0x07, 0x03, 'f', 'o', 'o', 0x00}},
      {"foo", number, {0x07, 0x03, 'f', 'o', 'o', 0x03, 42, 0, 0, 0}},
      {"ab", real, concat({{0x07, 0x02, 'a', 'b', 0x06, 0, 0, 0}, kOne})},
  };
  // In the third case the float's type byte is at offset 4, so three zero bytes align the value to
  // offset 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    g_autoptr(GBytes) encoded =
        fl_method_codec_encode_method_call(codec, c.name, c.args, nullptr);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(to_vector(encoded), c.bytes);
    g_autofree gchar* name = nullptr;
    g_autoptr(FlValue) args = nullptr;
    ASSERT_TRUE(fl_method_codec_decode_method_call(codec, encoded, &name,
                                                   &args, nullptr));
    EXPECT_STREQ(name, c.name);
    g_autoptr(FlValue) null_value = fl_value_new_null();
    // When no arguments were sent, decoding must give a null value rather than NULL.
    EXPECT_TRUE(fl_value_equal(args, c.args ? c.args : null_value));
  }
}

// Each input must fail with an error set and both out parameters left NULL.
TEST(StandardMethodCodec, MalformedMethodCallsAreErrors) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  const Bytes cases[] = {
      {},                                 // nothing
      {0x03, 1, 0, 0, 0, 0x00},           // name is not a string
      {0x07, 0x03, 'f', 'o', 'o'},        // no arguments
      {0x07, 0x01, 'f', 0x00, 0x00},      // trailing byte
      {0x07, 0x05, 'f'},                  // truncated name
  };
  for (const Bytes& c : cases) {
    SCOPED_TRACE(c.size());
    g_autoptr(GBytes) message = gbytes(c);
    g_autofree gchar* name = nullptr;
    g_autoptr(FlValue) args = nullptr;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(fl_method_codec_decode_method_call(codec, message, &name,
                                                    &args, &error));
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(args, nullptr);
  }
}

// A success envelope is 0x00 followed by the result. An error envelope is 0x01 followed by code,
// message and details, with each NULL one written as a null value.
TEST(StandardMethodCodec, EnvelopesByteForByte) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(FlValue) one = fl_value_new_int(1);
  g_autoptr(GBytes) success =
      fl_method_codec_encode_success_envelope(codec, one, nullptr);
  EXPECT_EQ(to_vector(success), (Bytes{0x00, 0x03, 1, 0, 0, 0}));
  g_autoptr(GBytes) success_null =
      fl_method_codec_encode_success_envelope(codec, nullptr, nullptr);
  EXPECT_EQ(to_vector(success_null), (Bytes{0x00, 0x00}));
  g_autoptr(GBytes) error_full =
      fl_method_codec_encode_error_envelope(codec, "E", "msg", one, nullptr);
  EXPECT_EQ(to_vector(error_full),
            (Bytes{0x01, 0x07, 0x01, 'E', 0x07, 0x03, 'm', 's', 'g', 0x03, 1, 0, 0, 0}));
  g_autoptr(GBytes) error_bare =
      fl_method_codec_encode_error_envelope(codec, "E", nullptr, nullptr, nullptr);
  EXPECT_EQ(to_vector(error_bare), (Bytes{0x01, 0x07, 0x01, 'E', 0x00, 0x00}));
}

TEST(StandardMethodCodec, DecodesEveryResponseKind) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  g_autoptr(GBytes) empty = gbytes({});
  // An empty reply never reaches the standard codec: the base wrapper turns it into a
  // not-implemented response.
  g_autoptr(FlMethodResponse) not_implemented =
      fl_method_codec_decode_response(codec, empty, nullptr);
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(not_implemented));
  g_autoptr(GError) ni_error = nullptr;
  EXPECT_EQ(fl_method_response_get_result(not_implemented, &ni_error), nullptr);
  EXPECT_TRUE(g_error_matches(ni_error, FL_METHOD_RESPONSE_ERROR,
                              FL_METHOD_RESPONSE_ERROR_NOT_IMPLEMENTED));

  g_autoptr(GBytes) ok = gbytes({0x00, 0x07, 0x02, 'h', 'i'});
  g_autoptr(FlMethodResponse) success =
      fl_method_codec_decode_response(codec, ok, nullptr);
  ASSERT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(success));
  EXPECT_STREQ(fl_value_get_string(fl_method_response_get_result(success, nullptr)),
               "hi");

  // Code, message, details and a trailing stack trace some senders add.
  g_autoptr(GBytes) failed = gbytes(
      {0x01, 0x07, 0x01, 'E', 0x07, 0x01, 'm', 0x00, 0x07, 0x02, 's', 't'});
  // Despite the extra value, this must decode to an error response with code E and message m.
  g_autoptr(FlMethodResponse) error =
      fl_method_codec_decode_response(codec, failed, nullptr);
  ASSERT_TRUE(FL_IS_METHOD_ERROR_RESPONSE(error));
  EXPECT_STREQ(fl_method_error_response_get_code(FL_METHOD_ERROR_RESPONSE(error)), "E");
  EXPECT_STREQ(fl_method_error_response_get_message(FL_METHOD_ERROR_RESPONSE(error)), "m");
  g_autoptr(GError) remote = nullptr;
  // get_result on an error response returns NULL and reports REMOTE_ERROR.
  EXPECT_EQ(fl_method_response_get_result(error, &remote), nullptr);
  EXPECT_TRUE(g_error_matches(remote, FL_METHOD_RESPONSE_ERROR,
                              FL_METHOD_RESPONSE_ERROR_REMOTE_ERROR));
}

// Each reply must give NULL with error set: an unknown envelope kind, missing or trailing values,
// a non-string code, a boolean message, and a trailing value that is not a string.
TEST(StandardMethodCodec, MalformedResponsesAreErrors) {
  g_autoptr(FlMethodCodec) codec = method_codec();
  const Bytes cases[] = {
      {0x02, 0x00},                          // unknown envelope kind
      {0x00},                                // success without a value
      {0x00, 0x00, 0x00},                    // trailing byte
      {0x01, 0x03, 1, 0, 0, 0, 0x00, 0x00},  // code is not a string
      {0x01, 0x07, 0x01, 'E', 0x01, 0x00},   // message is a boolean
      {0x01, 0x07, 0x01, 'E', 0x00},         // no details
      {0x01, 0x07, 0x01, 'E', 0x00, 0x00, 0x01},  // trace is a boolean
  };
  for (const Bytes& c : cases) {
    SCOPED_TRACE(c.size());
    g_autoptr(GBytes) message = gbytes(c);
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlMethodResponse) response =
        fl_method_codec_decode_response(codec, message, &error);
    EXPECT_EQ(response, nullptr);
    EXPECT_NE(error, nullptr);
  }
}

}  // namespace
}  // namespace quaystep
