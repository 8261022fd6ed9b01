// The standard method codec, built on the standard message codec:
//   method call      := string(name) value(args)
//   success envelope := 0x00 value(result)
//   error envelope   := 0x01 string(code) string-or-null(message) value(details)
//                       [string-or-null(stack trace), accepted when decoding]
// An empty message is the "not implemented" response (handled by the base).
#include "flutter_linux/fl_standard_method_codec.h"

namespace {
// The first byte of every encoded response; decode_response rejects any other value there.
constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;
}  // namespace

// All value encoding and decoding goes through messages, created in init and released in dispose;
// since envelope bytes share its buffers, padding is counted from the true message start.
struct _FlStandardMethodCodec {
  FlMethodCodec parent_instance;
  FlStandardMessageCodec* messages;
};

G_DEFINE_TYPE(FlStandardMethodCodec, fl_standard_method_codec,
              fl_method_codec_get_type())

static GBytes* finish(GByteArray* buffer) {
  // Consumes buffer, so callers pass it with g_steal_pointer and must not use it afterwards.
  return g_byte_array_free_to_bytes(buffer);
}

// Returns FALSE so a caller can set the error and return in one statement.
static gboolean failed(GError** error, const gchar* text) {
  g_set_error_literal(error, FL_MESSAGE_CODEC_ERROR,
                      FL_MESSAGE_CODEC_ERROR_FAILED, text);
  return FALSE;
}

// Succeeds only when offset equals the message size; otherwise reports the leftover count, e.g.
// offset 7 in a 10-byte message reports 3 unused bytes.
static gboolean check_consumed(GBytes* message, size_t offset,
                               GError** error) {
  if (offset == g_bytes_get_size(message)) return TRUE;
  g_set_error(error, FL_MESSAGE_CODEC_ERROR,
              FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
              "Unused %zu bytes after method codec message",
              g_bytes_get_size(message) - offset);
  return FALSE;
}

// A call is the name as a string value followed by args as a second value, with no envelope byte;
// null args are written as the null value.
static GBytes* encode_method_call(FlMethodCodec* codec, const gchar* name,
                                  FlValue* args, GError** error) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  // A null name becomes an empty string through fl_value_new_string.
  g_autoptr(FlValue) name_value = fl_value_new_string(name);
  if (!fl_standard_message_codec_write_value(self->messages, buffer,
                                             name_value, error) ||
      !fl_standard_message_codec_write_value(self->messages, buffer, args,
                                             error)) {
    return nullptr;
  }
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

// *name and *args are set only after both values decode and no bytes remain, so on failure they
// are left untouched; on success the caller owns the copied name and the args reference.
static gboolean decode_method_call(FlMethodCodec* codec, GBytes* message,
                                   gchar** name, FlValue** args,
                                   GError** error) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(codec);
  size_t offset = 0;
  g_autoptr(FlValue) name_value = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  if (name_value == nullptr) return FALSE;
  // A name of any non-string type fails before args are read.
  if (fl_value_get_type(name_value) != FL_VALUE_TYPE_STRING) {
    return failed(error, "Method call name is not a string");
  }
  g_autoptr(FlValue) args_value = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  if (args_value == nullptr) return FALSE;
  if (!check_consumed(message, offset, error)) return FALSE;
  *name = g_strdup(fl_value_get_string(name_value));
  *args = static_cast<FlValue*>(g_steal_pointer(&args_value));
  return TRUE;
}

static GBytes* encode_success_envelope(FlMethodCodec* codec, FlValue* result,
                                       GError** error) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  // The envelope byte is already in the buffer, so a float result is 00 06, six zero bytes, then
  // the double at offset 8.
  g_byte_array_append(buffer, &kEnvelopeSuccess, 1);
  if (!fl_standard_message_codec_write_value(self->messages, buffer, result,
                                             error)) {
    return nullptr;
  }
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static GBytes* encode_error_envelope(FlMethodCodec* codec, const gchar* code,
                                     const gchar* message, FlValue* details,
                                     GError** error) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(codec);
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  g_byte_array_append(buffer, &kEnvelopeError, 1);
  g_autoptr(FlValue) code_value = fl_value_new_string(code);
  // A null message is sent as the null value, which decode_error turns back into a null message
  // pointer.
  g_autoptr(FlValue) message_value =
      message != nullptr ? fl_value_new_string(message) : fl_value_new_null();
  if (!fl_standard_message_codec_write_value(self->messages, buffer,
                                             code_value, error) ||
      !fl_standard_message_codec_write_value(self->messages, buffer,
                                             message_value, error) ||
      !fl_standard_message_codec_write_value(self->messages, buffer, details,
                                             error)) {
    return nullptr;
  }
  return finish(static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

static bool is_string_or_null(FlValue* value) {
  FlValueType type = fl_value_get_type(value);
  return type == FL_VALUE_TYPE_STRING || type == FL_VALUE_TYPE_NULL;
}

// offset arrives by value, already past the envelope byte. Reads code, message and details, then
// accepts one optional trailing value before requiring every byte to be consumed.
static FlMethodResponse* decode_error(FlStandardMethodCodec* self,
                                      GBytes* message, size_t offset,
                                      GError** error) {
  g_autoptr(FlValue) code = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  if (code == nullptr) return nullptr;
  if (fl_value_get_type(code) != FL_VALUE_TYPE_STRING) {
    failed(error, "Error envelope code is not a string");
    return nullptr;
  }
  g_autoptr(FlValue) text = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  if (text == nullptr) return nullptr;
  if (!is_string_or_null(text)) {
    failed(error, "Error envelope message is not a string");
    return nullptr;
  }
  g_autoptr(FlValue) details = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  if (details == nullptr) return nullptr;
  // Only one extra value is tolerated; anything after it is rejected by check_consumed.
  if (offset < g_bytes_get_size(message)) {
    // Some senders append a stack trace; it has no place in the response.
    g_autoptr(FlValue) trace = fl_standard_message_codec_read_value(
        self->messages, message, &offset, error);
    if (trace == nullptr) return nullptr;
    if (!is_string_or_null(trace)) {
      failed(error, "Error envelope stack trace is not a string");
      return nullptr;
    }
  }
  if (!check_consumed(message, offset, error)) return nullptr;
  // A null value decoded as the message maps back to a null pointer in the response.
  const gchar* text_or_null = fl_value_get_type(text) == FL_VALUE_TYPE_STRING
                                  ? fl_value_get_string(text)
                                  : nullptr;
  return FL_METHOD_RESPONSE(fl_method_error_response_new(
      fl_value_get_string(code), text_or_null, details));
}

static FlMethodResponse* decode_response(FlMethodCodec* codec,
                                         GBytes* message, GError** error) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(codec);
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(message, nullptr));
  size_t offset = 1;
  // The first byte selects the envelope: 1 is an error, 0 a success, anything else fails; offset 1
  // skips that byte for the value reads.
  if (data[0] == kEnvelopeError) {
    return decode_error(self, message, offset, error);
  }
  if (data[0] != kEnvelopeSuccess) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Unknown envelope type %02x", data[0]);
    return nullptr;
  }
  g_autoptr(FlValue) result = fl_standard_message_codec_read_value(
      self->messages, message, &offset, error);
  // A success envelope must hold exactly one value after its byte.
  if (result == nullptr || !check_consumed(message, offset, error)) {
    return nullptr;
  }
  return FL_METHOD_RESPONSE(fl_method_success_response_new(result));
}

static void fl_standard_method_codec_dispose(GObject* object) {
  FlStandardMethodCodec* self = FL_STANDARD_METHOD_CODEC(object);
  // g_clear_object also nulls the field, so a repeated dispose does not unref it twice.
  g_clear_object(&self->messages);
  G_OBJECT_CLASS(fl_standard_method_codec_parent_class)->dispose(object);
}

static void fl_standard_method_codec_class_init(
    FlStandardMethodCodecClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_standard_method_codec_dispose;
  FlMethodCodecClass* codec = FL_METHOD_CODEC_CLASS(klass);
  codec->encode_method_call = encode_method_call;
  codec->decode_method_call = decode_method_call;
  codec->encode_success_envelope = encode_success_envelope;
  codec->encode_error_envelope = encode_error_envelope;
  codec->decode_response = decode_response;
}

static void fl_standard_method_codec_init(FlStandardMethodCodec* self) {
  // Each method codec gets its own message codec, released in dispose.
  self->messages = fl_standard_message_codec_new();
}

FlStandardMethodCodec* fl_standard_method_codec_new(void) {
  return FL_STANDARD_METHOD_CODEC(
      g_object_new(fl_standard_method_codec_get_type(), nullptr));
}
