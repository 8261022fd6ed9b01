// The standard message codec. Byte layout (little-endian throughout):
//   value      := type-byte payload
//   size       := n < 254: one byte n | 254 u16 | 255 u32
//   padding    := zero bytes up to the element size, counted from the start
//                 of the whole message, before float64 and typed-list data
// Decoding never trusts a size: each element is read against the bytes that
// remain, so garbage or truncated input ends in an error value, not a crash.
#include "flutter_linux/fl_standard_message_codec.h"

#include <cstring>
#include <vector>

namespace {

// Type bytes of the standard codec.
enum : uint8_t {
  // The numbers are wire values: the writer emits them and the reader switches on them, so
  // changing one changes the bytes produced and how incoming bytes are read.
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // hexadecimal text; only ever decoded, and refused
  // Followed by zero padding up to an 8-byte message offset, then the eight bytes of the double.
  kFloat64 = 6,
  // String and byte-list payloads are a size followed by exactly that many bytes, with no
  // terminator and no padding.
  kString = 7,
  kUint8List = 8,
  // Typed lists are a size, then padding to the element width, then the elements low byte first.
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  // Lists and maps are a size followed by their values; a map's size counts entries, and each
  // entry is written as key then value.
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Deep enough for any real message, shallow enough that hostile input
// (a few bytes per level) cannot exhaust the stack.
constexpr int kMaxDepth = 512;

}  // namespace

struct _FlStandardMessageCodec {
  FlMessageCodec parent_instance;
};

G_DEFINE_TYPE(FlStandardMessageCodec, fl_standard_message_codec,
              fl_message_codec_get_type())

static void write_bytes(GByteArray* buffer, const void* data, size_t length) {
  // Zero-length appends are skipped, so a null data pointer paired with a zero length, as an empty
  // list may give, never reaches g_byte_array_append.
  if (length > 0) {
    g_byte_array_append(buffer, static_cast<const guint8*>(data),
                        static_cast<guint>(length));
  }
}

static void write_u8(GByteArray* buffer, uint8_t value) {
  write_bytes(buffer, &value, 1);
}

static void write_u16(GByteArray* buffer, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8)};
  write_bytes(buffer, bytes, 2);
}

static void write_u32(GByteArray* buffer, uint32_t value) {
  uint8_t bytes[4];
  // Shifting by 8*i picks byte i, so 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  write_bytes(buffer, bytes, 4);
}

static void write_u64(GByteArray* buffer, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  write_bytes(buffer, bytes, 8);
}

// Pads with zeros until the buffer length, which is the message offset of the next byte, is a
// multiple of alignment: a 5-byte buffer aligned to 8 gets three zeros. Bytes already in the
// buffer, such as a method envelope byte, count toward that offset, matching the reader, which
// counts from the start of the same message.
static void write_align(GByteArray* buffer, size_t alignment) {
  while (buffer->len % alignment != 0) write_u8(buffer, 0);
}

// Typed-list elements are written as little-endian integers of their width.
template <class T>
static void write_elements(GByteArray* buffer, const T* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // memcpy moves the element's bits unchanged, so a float or double goes out as its raw bit
    // pattern, not converted to an integer value.
    if constexpr (sizeof(T) == 4) {
      uint32_t bits;
      memcpy(&bits, &values[i], 4);
      write_u32(buffer, bits);
    } else {
      uint64_t bits;
      memcpy(&bits, &values[i], 8);
      write_u64(buffer, bits);
    }
  }
}

// Chooses the shortest form: 253 is the single byte FD, 254 is FE FE 00, and 70000 is FF 70 11 01
// 00.
void fl_standard_message_codec_write_size(FlStandardMessageCodec* codec,
                                          GByteArray* buffer, uint32_t size) {
  (void)codec;
  if (size < 254) {
    write_u8(buffer, static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    write_u8(buffer, 254);
    write_u16(buffer, static_cast<uint16_t>(size));
  } else {
    write_u8(buffer, 255);
    write_u32(buffer, size);
  }
}

// Sizes go out as at most 32 bits, so a length above UINT32_MAX fails here, before the value's
// type byte is written.
static gboolean check_size(size_t size, GError** error) {
  if (size > UINT32_MAX) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Length %zu does not fit the standard codec", size);
    return FALSE;
  }
  return TRUE;
}

template <class T>
static gboolean write_typed_list(FlStandardMessageCodec* self,
                                 GByteArray* buffer, uint8_t type,
                                 const T* values, size_t count,
                                 GError** error) {
  if (!check_size(count, error)) return FALSE;
  write_u8(buffer, type);
  fl_standard_message_codec_write_size(self, buffer,
                                       static_cast<uint32_t>(count));
  // Padding comes after the size, so its amount depends on how many bytes the size took: a
  // 3-element int64 list at offset 0 writes 0A 03, six zero bytes, then the data.
  write_align(buffer, sizeof(T));
  write_elements(buffer, values, count);
  return TRUE;
}

// Appends one value, recursing through lists and maps. On FALSE the error is set and the buffer
// may already hold part of the encoding, so the caller must discard it, as encode_message and the
// method codec do.
gboolean fl_standard_message_codec_write_value(FlStandardMessageCodec* self,
                                               GByteArray* buffer,
                                               FlValue* value,
                                               GError** error) {
  // A null pointer encodes exactly like an FlValue null, so an absent argument needs no wrapper
  // value.
  if (value == nullptr) {
    write_u8(buffer, kNull);
    return TRUE;
  }
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_NULL:
      write_u8(buffer, kNull);
      return TRUE;
    case FL_VALUE_TYPE_BOOL:
      write_u8(buffer, fl_value_get_bool(value) ? kTrue : kFalse);
      return TRUE;
    case FL_VALUE_TYPE_INT: {
      int64_t n = fl_value_get_int(value);
      // Picks the narrow form when the value fits: 5 is written as type 03 plus four bytes,
      // 2147483648 as type 04 plus eight; both decode to the same int type.
      if (n >= INT32_MIN && n <= INT32_MAX) {
        write_u8(buffer, kInt32);
        // The cast keeps two's-complement bits, so -1 is written as FF FF FF FF and sign-extended
        // back to -1 by the reader.
        write_u32(buffer, static_cast<uint32_t>(n));
      } else {
        write_u8(buffer, kInt64);
        write_u64(buffer, static_cast<uint64_t>(n));
      }
      return TRUE;
    }
    case FL_VALUE_TYPE_FLOAT: {
      double d = fl_value_get_float(value);
      write_u8(buffer, kFloat64);
      // Padding follows the type byte: a float at the very start of a message is 06, seven zero
      // bytes, then the eight data bytes.
      write_align(buffer, 8);
      write_elements(buffer, &d, 1);
      return TRUE;
    }
    case FL_VALUE_TYPE_STRING: {
      const gchar* text = fl_value_get_string(value);
      size_t length = strlen(text);
      if (!check_size(length, error)) return FALSE;
      write_u8(buffer, kString);
      fl_standard_message_codec_write_size(self, buffer,
                                           static_cast<uint32_t>(length));
      write_bytes(buffer, text, length);
      return TRUE;
    }
    case FL_VALUE_TYPE_UINT8_LIST: {
      size_t length = fl_value_get_length(value);
      if (!check_size(length, error)) return FALSE;
      write_u8(buffer, kUint8List);
      fl_standard_message_codec_write_size(self, buffer,
                                           static_cast<uint32_t>(length));
      write_bytes(buffer, fl_value_get_uint8_list(value), length);
      return TRUE;
    }
    case FL_VALUE_TYPE_INT32_LIST:
      return write_typed_list(self, buffer, kInt32List,
                              fl_value_get_int32_list(value),
                              fl_value_get_length(value), error);
    case FL_VALUE_TYPE_INT64_LIST:
      return write_typed_list(self, buffer, kInt64List,
                              fl_value_get_int64_list(value),
                              fl_value_get_length(value), error);
    case FL_VALUE_TYPE_FLOAT32_LIST:
      return write_typed_list(self, buffer, kFloat32List,
                              fl_value_get_float32_list(value),
                              fl_value_get_length(value), error);
    case FL_VALUE_TYPE_FLOAT_LIST:
      return write_typed_list(self, buffer, kFloat64List,
                              fl_value_get_float_list(value),
                              fl_value_get_length(value), error);
    case FL_VALUE_TYPE_LIST: {
      size_t length = fl_value_get_length(value);
      if (!check_size(length, error)) return FALSE;
      write_u8(buffer, kList);
      fl_standard_message_codec_write_size(self, buffer,
                                           static_cast<uint32_t>(length));
      // Elements follow the size back to back, each a full value with its own type byte; the first
      // failing element stops the walk and its error is returned.
      for (size_t i = 0; i < length; ++i) {
        if (!fl_standard_message_codec_write_value(
                self, buffer, fl_value_get_list_value(value, i), error)) {
          return FALSE;
        }
      }
      return TRUE;
    }
    case FL_VALUE_TYPE_MAP: {
      size_t length = fl_value_get_length(value);
      if (!check_size(length, error)) return FALSE;
      write_u8(buffer, kMap);
      fl_standard_message_codec_write_size(self, buffer,
                                           static_cast<uint32_t>(length));
      // Entries are written in the map's stored order, key then value, so a two-entry map's size
      // byte is followed by four values.
      for (size_t i = 0; i < length; ++i) {
        if (!fl_standard_message_codec_write_value(
                self, buffer, fl_value_get_map_key(value, i), error) ||
            !fl_standard_message_codec_write_value(
                self, buffer, fl_value_get_map_value(value, i), error)) {
          return FALSE;
        }
      }
      return TRUE;
    }
  }
  g_set_error(error, FL_MESSAGE_CODEC_ERROR,
              FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
              "Unexpected FlValue type %d", fl_value_get_type(value));
  return FALSE;
}

// Reading: a cursor over the whole message; `offset` counts from its start
// so that alignment matches what the writer produced.
namespace {

// Every advance of offset is checked against remaining() first, and construction rejects an offset
// past length, so offset never exceeds length and remaining() cannot wrap.
struct Reader {
  const uint8_t* data;
  size_t length;
  size_t offset;

  size_t remaining() const { return length - offset; }
};

}  // namespace

static gboolean out_of_data(GError** error) {
  g_set_error(error, FL_MESSAGE_CODEC_ERROR,
              FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA, "Unexpected end of data");
  return FALSE;
}

static gboolean read_bytes(Reader& in, void* to, size_t count,
                           GError** error) {
  // On a short read the cursor does not move, so offset still points where the failed read began.
  if (in.remaining() < count) return out_of_data(error);
  if (count > 0) memcpy(to, in.data + in.offset, count);
  in.offset += count;
  return TRUE;
}

// Assembles width bytes low byte first into one 64-bit value; width may be at most 8, the size of
// the local array, and callers pass 1, 2, 4 or 8.
static gboolean read_uint(Reader& in, size_t width, uint64_t* value,
                          GError** error) {
  uint8_t bytes[8];
  if (!read_bytes(in, bytes, width, error)) return FALSE;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  *value = v;
  return TRUE;
}

static gboolean read_align(Reader& in, size_t alignment, GError** error) {
  // The outer modulo gives zero padding for an already aligned offset: offset 16 with alignment 8
  // gives (8-0)%8 = 0, while offset 13 gives 3. Padding bytes are skipped without checking that
  // they are zero.
  size_t pad = (alignment - in.offset % alignment) % alignment;
  if (in.remaining() < pad) return out_of_data(error);
  in.offset += pad;
  return TRUE;
}

// Mirrors write_size but also accepts longer-than-needed forms: FE 05 00 reads as 5. A missing
// prefix or truncated size bytes fail as out of data.
static gboolean read_size(Reader& in, uint32_t* size, GError** error) {
  uint64_t first = 0;
  if (!read_uint(in, 1, &first, error)) return FALSE;
  uint64_t value = first;
  if (first == 254 && !read_uint(in, 2, &value, error)) return FALSE;
  if (first == 255 && !read_uint(in, 4, &value, error)) return FALSE;
  *size = static_cast<uint32_t>(value);
  return TRUE;
}

// Reads a size at *offset within buffer and advances *offset past it, only on success.
gboolean fl_standard_message_codec_read_size(FlStandardMessageCodec* codec,
                                             GBytes* buffer, size_t* offset,
                                             uint32_t* value,
                                             GError** error) {
  (void)codec;
  gsize length = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(buffer, &length));
  // An offset beyond the end would break the Reader invariant, so it fails before a Reader is
  // built.
  if (*offset > length) return out_of_data(error);
  Reader in{data, length, *offset};
  if (!read_size(in, value, error)) return FALSE;
  *offset = in.offset;
  return TRUE;
}

// Reads `count` elements of width sizeof(T) after alignment padding. The
// byte count is checked before anything is allocated.
template <class T>
static gboolean read_elements(Reader& in, uint32_t count, std::vector<T>* out,
                              GError** error) {
  if (!read_align(in, sizeof(T), error)) return FALSE;
  // Dividing remaining by the width instead of multiplying count avoids overflow: 10 bytes left
  // and 3 requested int32 elements gives 10/4 = 2 < 3, failing before resize allocates.
  if (in.remaining() / sizeof(T) < count) return out_of_data(error);
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t bits = 0;
    read_uint(in, sizeof(T), &bits, nullptr);
    if constexpr (sizeof(T) == 4) {
      uint32_t narrow = static_cast<uint32_t>(bits);
      memcpy(&(*out)[i], &narrow, 4);
    } else {
      memcpy(&(*out)[i], &bits, 8);
    }
  }
  return TRUE;
}

static FlValue* read_value(Reader& in, int depth, GError** error);

// Reads a size, then that many values for a list or that many key/value pairs for a map, each one
// nesting level deeper. On any failure g_autoptr releases the partial container. A repeated map
// key replaces the earlier entry through fl_value_set_take, so a map can end with fewer entries
// than its size said.
static FlValue* read_container(Reader& in, bool is_map, int depth,
                               GError** error) {
  uint32_t count = 0;
  if (!read_size(in, &count, error)) return nullptr;
  g_autoptr(FlValue) result = is_map ? fl_value_new_map() : fl_value_new_list();
  // The count is not checked against the remaining bytes; each value needs at least its type byte,
  // so an inflated count fails once the data runs out.
  for (uint32_t i = 0; i < count; ++i) {
    FlValue* first = read_value(in, depth + 1, error);
    if (first == nullptr) return nullptr;
    if (!is_map) {
      fl_value_append_take(result, first);
      continue;
    }
    FlValue* second = read_value(in, depth + 1, error);
    if (second == nullptr) {
      // first is not owned by the map yet, so it is released here before bailing out.
      fl_value_unref(first);
      return nullptr;
    }
    fl_value_set_take(result, first, second);
  }
  return static_cast<FlValue*>(g_steal_pointer(&result));
}

static FlValue* read_value(Reader& in, int depth, GError** error) {
  // The top value is depth 0 and each container's contents are one level deeper, so reaching any
  // value at depth 513 fails the whole decode instead of recursing further.
  if (depth > kMaxDepth) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Values nested deeper than %d levels", kMaxDepth);
    return nullptr;
  }
  uint64_t type = 0;
  if (!read_uint(in, 1, &type, error)) return nullptr;
  uint64_t bits = 0;
  uint32_t count = 0;
  switch (type) {
    case kNull:
      return fl_value_new_null();
    case kTrue:
      return fl_value_new_bool(true);
    case kFalse:
      return fl_value_new_bool(false);
    case kInt32:
      if (!read_uint(in, 4, &bits, error)) return nullptr;
      // Two casts sign-extend: bits FFFFFFFF become uint32 4294967295, then int32 -1, then int64
      // -1.
      return fl_value_new_int(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    case kInt64:
      if (!read_uint(in, 8, &bits, error)) return nullptr;
      return fl_value_new_int(static_cast<int64_t>(bits));
    case kFloat64: {
      // Going through read_elements gives the same 8-byte alignment and bounds check as a float64
      // list of one element.
      std::vector<double> one;
      if (!read_elements(in, 1, &one, error)) return nullptr;
      return fl_value_new_float(one[0]);
    }
    case kString:
    case kUint8List: {
      if (!read_size(in, &count, error)) return nullptr;
      // The size is checked against the remaining bytes before the pointer is formed, so a size of
      // 1000 with 3 bytes left fails as out of data.
      if (in.remaining() < count) {
        out_of_data(error);
        return nullptr;
      }
      const auto* start = in.data + in.offset;
      in.offset += count;
      // Both constructors copy the count bytes out of the message, so the result does not refer to
      // buffer.
      return type == kString
                 ? fl_value_new_string_sized(reinterpret_cast<const gchar*>(start), count)
                 : fl_value_new_uint8_list(start, count);
    }
    case kInt32List: {
      std::vector<int32_t> values;
      // Padding is measured from the start of the message after the size is read, matching
      // write_typed_list.
      if (!read_size(in, &count, error) || !read_elements(in, count, &values, error)) return nullptr;
      return fl_value_new_int32_list(values.data(), values.size());
    }
    case kInt64List: {
      std::vector<int64_t> values;
      if (!read_size(in, &count, error) || !read_elements(in, count, &values, error)) return nullptr;
      return fl_value_new_int64_list(values.data(), values.size());
    }
    case kFloat32List: {
      std::vector<float> values;
      if (!read_size(in, &count, error) || !read_elements(in, count, &values, error)) return nullptr;
      return fl_value_new_float32_list(values.data(), values.size());
    }
    case kFloat64List: {
      std::vector<double> values;
      if (!read_size(in, &count, error) || !read_elements(in, count, &values, error)) return nullptr;
      return fl_value_new_float_list(values.data(), values.size());
    }
    case kList:
      return read_container(in, false, depth, error);
    case kMap:
      return read_container(in, true, depth, error);
    // The large-integer payload is not consumed; the whole decode stops with this error.
    case kLargeInt:
    default:
      g_set_error(error, FL_MESSAGE_CODEC_ERROR,
                  FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
                  "Unexpected standard codec type %02x",
                  static_cast<unsigned>(type));
      return nullptr;
  }
}

// Decodes one value at *offset and advances *offset past it only on success; on failure *offset is
// unchanged and nullptr is returned with error set.
FlValue* fl_standard_message_codec_read_value(FlStandardMessageCodec* codec,
                                              GBytes* buffer, size_t* offset,
                                              GError** error) {
  (void)codec;
  gsize length = 0;
  const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(buffer, &length));
  if (*offset > length) {
    out_of_data(error);
    return nullptr;
  }
  Reader in{data, length, *offset};
  FlValue* value = read_value(in, 0, error);
  if (value != nullptr) *offset = in.offset;
  return value;
}

static GBytes* fl_standard_message_codec_encode_message(FlMessageCodec* codec,
                                                        FlValue* message,
                                                        GError** error) {
  g_autoptr(GByteArray) buffer = g_byte_array_new();
  if (!fl_standard_message_codec_write_value(
          FL_STANDARD_MESSAGE_CODEC(codec), buffer, message, error)) {
    return nullptr;
  }
  // The stolen array is consumed by g_byte_array_free_to_bytes and its data becomes the returned
  // GBytes.
  return g_byte_array_free_to_bytes(
      static_cast<GByteArray*>(g_steal_pointer(&buffer)));
}

// Requires exactly one value filling the whole message: a 3-byte message starting with 00 decodes
// a null and then fails with 2 unused bytes.
static FlValue* fl_standard_message_codec_decode_message(FlMessageCodec* codec,
                                                         GBytes* message,
                                                         GError** error) {
  size_t offset = 0;
  g_autoptr(FlValue) value = fl_standard_message_codec_read_value(
      FL_STANDARD_MESSAGE_CODEC(codec), message, &offset, error);
  if (value == nullptr) return nullptr;
  if (offset != g_bytes_get_size(message)) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR,
                FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
                "Unused %zu bytes after standard codec message",
                g_bytes_get_size(message) - offset);
    return nullptr;
  }
  return static_cast<FlValue*>(g_steal_pointer(&value));
}

// Only whole-message encode and decode are installed here; the read and write functions above are
// non-static so the method codec can place several values in one buffer.
static void fl_standard_message_codec_class_init(
    FlStandardMessageCodecClass* klass) {
  FL_MESSAGE_CODEC_CLASS(klass)->encode_message =
      fl_standard_message_codec_encode_message;
  FL_MESSAGE_CODEC_CLASS(klass)->decode_message =
      fl_standard_message_codec_decode_message;
}

static void fl_standard_message_codec_init(FlStandardMessageCodec* self) {
  (void)self;
}

FlStandardMessageCodec* fl_standard_message_codec_new(void) {
  return FL_STANDARD_MESSAGE_CODEC(
      g_object_new(fl_standard_message_codec_get_type(), nullptr));
}
