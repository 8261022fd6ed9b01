/*
 * Implements the byte format shared with Dart. WireDecoder reads from an owned request buffer
 * through take(), which bounds every read by the buffer length. Composite reads rewind to their
 * starting position when a later part fails, so a failed read consumes nothing. finish() frees the
 * buffer and compares the consumed length with the declared data length. WireEncoder appends
 * little-endian fields to a doubling realloc block, and take() shrinks it into a WireBytes that
 * owns it until released. Each reply builder encodes one complete message that starts with its
 * ReplyKind byte.
 */
#include "bridge/wire.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "bridge/internal_error.h"
#include "base/text.h"

namespace quaystep {

namespace {

DecodeError decode_error(std::string message) { return DecodeError{std::move(message)}; }

// The bytes are assembled by shifts, so the result is little-endian on any host; FF FF FF FF gives
// -1.
std::int32_t le_i32(const std::uint8_t* p) {
  std::uint32_t value = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                        std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int64_t> parse_port_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which has room for INT64_MIN.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This keeps value * 10 - digit at or above INT64_MIN, using truncating division. For
    // "-9223372036854775809", value is -922337203685477580 and (kMin + 9) / 10 is
    // -922337203685477579, so it is rejected.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // INT64_MIN has no positive counterpart. "9223372036854775808" accumulates to exactly kMin and
  // is refused here.
  if (value == kMin) return std::nullopt;
  return -value;
}

// ---- WireDecoder ----

WireDecoder::WireDecoder(std::uint8_t* buffer, std::int32_t buffer_length,
                         std::int32_t data_length)
    : buffer_(buffer) {
  // Checked before the size_t casts, where a negative length would turn into a huge one.
  if (buffer_length < 0 || data_length < 0) internal_error("negative request buffer length");
  buffer_length_ = static_cast<std::size_t>(buffer_length);
  data_length_ = static_cast<std::size_t>(data_length);
}

WireDecoder::~WireDecoder() { release(); }

void WireDecoder::release() {
  // A zero-length buffer is a placeholder, not an allocation.
  if (buffer_length_ != 0) std::free(buffer_);
  buffer_ = nullptr;
  buffer_length_ = 0;
}

DecodeResult<const std::uint8_t*> WireDecoder::take(std::size_t count) {
  // position_ never passes buffer_length_, so the subtraction cannot wrap, and comparing against
  // the remainder avoids overflowing position_ + count.
  if (count > buffer_length_ - position_) {
    return std::unexpected(decode_error("unexpected end of request buffer: " +
                                        std::to_string(count) + " bytes needed at offset " +
                                        std::to_string(position_) + " of " +
                                        std::to_string(buffer_length_)));
  }
  const std::uint8_t* start = buffer_ + position_;
  position_ += count;
  return start;
}

DecodeResult<bool> WireDecoder::read_bool() {
  auto byte = take(1);
  if (!byte) return std::unexpected(std::move(byte.error()));
  // Any nonzero byte reads as true, not only 1.
  return **byte != 0;
}

DecodeResult<std::int32_t> WireDecoder::read_i32() {
  auto bytes = take(4);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return le_i32(*bytes);
}

DecodeResult<std::vector<std::uint8_t>> WireDecoder::read_bytes() {
  const std::size_t start = position_;
  auto length = read_i32();
  if (!length) return std::unexpected(std::move(length.error()));
  // The four length bytes stay consumed, so the next field begins right after the length.
  if (*length <= 0) return std::vector<std::uint8_t>{};  // -1 is how some writers say "empty"
  // Checked against what is really there before anything is allocated, so
  // a hostile length cannot reserve memory.
  auto bytes = take(static_cast<std::size_t>(*length));
  if (!bytes) {
    // Rewinds over the length prefix as well, so a value cut short leaves the position where this
    // read began.
    position_ = start;
    return std::unexpected(std::move(bytes.error()));
  }
  return std::vector<std::uint8_t>(*bytes, *bytes + *length);
}

DecodeResult<std::string> WireDecoder::read_string() {
  const std::size_t start = position_;
  auto bytes = read_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // Validation runs on the copied bytes; a failure rewinds to before the length prefix.
  if (!is_valid_utf8(text)) {
    position_ = start;
    return std::unexpected(
        decode_error("string at offset " + std::to_string(start) + " is not valid UTF-8"));
  }
  return text;
}

DecodeResult<std::optional<std::string>> WireDecoder::read_opt_string() {
  const std::size_t start = position_;
  auto present = read_bool();
  if (!present) return std::unexpected(std::move(present.error()));
  // An absent value consumes only its presence byte.
  if (!*present) return std::optional<std::string>();
  auto text = read_string();
  if (!text) {
    position_ = start;
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

DecodeResult<std::optional<bool>> WireDecoder::read_opt_bool() {
  const std::size_t start = position_;
  auto present = read_bool();
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<bool>();
  auto value = read_bool();
  if (!value) {
    position_ = start;
    return std::unexpected(std::move(value.error()));
  }
  return std::optional<bool>(*value);
}

DecodeResult<QuaystepConfig> WireDecoder::read_config() {
  // read_string rewinds itself on failure. Later failures rewind to start, so a truncated config
  // leaves the position unchanged.
  const std::size_t start = position_;
  QuaystepConfig config;
  auto url = read_string();
  if (!url) return std::unexpected(std::move(url.error()));
  config.url = std::move(*url);
  auto channel = read_opt_string();
  if (!channel) {
    position_ = start;
    return std::unexpected(std::move(channel.error()));
  }
  config.channel = std::move(*channel);
  auto allow = read_bool();
  if (!allow) {
    position_ = start;
    return std::unexpected(std::move(allow.error()));
  }
  config.allow_downgrade = *allow;
  return config;
}

DecodeResult<ProgressSink> WireDecoder::read_progress_sink() {
  const std::size_t start = position_;
  auto text = read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  std::optional<std::int64_t> port = parse_port_number(*text);
  // Unparseable text rewinds past the string already read, and the error quotes the text as
  // received.
  if (!port) {
    position_ = start;
    return std::unexpected(
        decode_error("stream port " + debug_quote(*text) + " is not a decimal 64-bit integer"));
  }
  return ProgressSink(*port);
}

std::expected<void, DecodeError> WireDecoder::finish() {
  const std::size_t end = position_;
  // The buffer is freed before the comparison, so it is released whichever way the check goes.
  release();
  // Stopping short fails here, and so does reading beyond data_length_ into slack the buffer still
  // had.
  if (end != data_length_) {
    return std::unexpected(decode_error("request data has " + std::to_string(data_length_) +
                                        " bytes but the arguments end at " +
                                        std::to_string(end)));
  }
  return {};
}

// ---- WireBytes ----

WireBytes::WireBytes(WireBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

WireBytes& WireBytes::operator=(WireBytes&& other) noexcept {
  if (this != &other) {
    // This object's own block is freed before it adopts the other's.
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

WireBytes::~WireBytes() { std::free(data_); }

// The returned block came from realloc, and this object no longer frees it.
std::uint8_t* WireBytes::release() {
  std::uint8_t* data = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

// ---- WireEncoder ----

WireEncoder::WireEncoder(ReplyKind kind) {
  // Because the kind byte is written first, every message is at least one byte long.
  const auto byte = static_cast<std::uint8_t>(kind);
  append(&byte, 1);
}

WireEncoder::~WireEncoder() { std::free(data_); }

void WireEncoder::append(const void* data, std::size_t size) {
  if (size == 0) return;
  // size_ never exceeds capacity_, so the subtraction cannot wrap. Growth starts at 64 and doubles
  // until the data fits; with 60 of 64 bytes used, appending 10 grows the block to 128.
  if (capacity_ - size_ < size) {
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    while (capacity - size_ < size) capacity *= 2;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
    // When realloc fails, the old block stays in data_.
    if (grown == nullptr) internal_error("out of memory while encoding a reply");
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

void WireEncoder::put_bool(bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  append(&byte, 1);
}

void WireEncoder::put_i16(std::int16_t value) {
  // The cast to unsigned makes the shifts well defined; -2 becomes 0xFFFE and is written FE FF.
  const auto v = static_cast<std::uint16_t>(value);
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  append(bytes, 2);
}

void WireEncoder::put_i32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  append(bytes, 4);
}

void WireEncoder::put_u64(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  append(bytes, 8);
}

void WireEncoder::put_bytes(const void* data, std::size_t size) {
  // Lengths go out as int32, so anything above INT32_MAX has no encoding.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    internal_error("reply value longer than a 32-bit length can say");
  }
  put_i32(static_cast<std::int32_t>(size));
  append(data, size);
}

void WireEncoder::put_string(std::string_view text) { put_bytes(text.data(), text.size()); }

void WireEncoder::put_asset(const QuaystepAsset& asset) {
  put_string(asset.PackageId);
  put_string(asset.Version);
  put_string(asset.Type);
  put_string(asset.FileName);
  put_string(asset.SHA1);
  put_string(asset.SHA256);
  put_u64(asset.Size);  // seventh: between the digests and the notes
  put_string(asset.NotesMarkdown);
  put_string(asset.NotesHtml);
}

void WireEncoder::put_update_info(const UpdateInfo& info) {
  put_asset(info.TargetAsset);
  // A presence byte comes first, and the base record follows only when the base is present. Then
  // come the delta count, each delta record inline, and the Downgrade byte last.
  put_bool(info.BaseAsset.has_value());
  if (info.BaseAsset) put_asset(*info.BaseAsset);
  if (info.DeltaAssets.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    internal_error("too many delta assets for a 32-bit count");
  }
  put_i32(static_cast<std::int32_t>(info.DeltaAssets.size()));
  for (const QuaystepAsset& delta : info.DeltaAssets) put_asset(delta);
  put_bool(info.Downgrade);
}

void WireEncoder::put_opt_update_info(const std::optional<UpdateInfo>& info) {
  put_bool(info.has_value());
  if (info) put_update_info(*info);
}

WireBytes WireEncoder::take() {
  // Shrink to fit: the Dart VM holds the block for as long as the message lives.
  if (size_ < capacity_) {
    auto* shrunk = static_cast<std::uint8_t*>(std::realloc(data_, size_));
    if (shrunk != nullptr) {
      data_ = shrunk;
      capacity_ = size_;
    }
  }
  // Ownership moves to the WireBytes, and the encoder is left empty, so its destructor frees
  // nothing.
  WireBytes bytes(data_, size_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return bytes;
}

// ---- reply builders ----

WireBytes reply_success() { return WireEncoder(ReplyKind::Success).take(); }

WireBytes reply_stream_item(std::int16_t progress) {
  WireEncoder out(ReplyKind::Success);
  out.put_i16(progress);
  return out.take();
}

WireBytes reply_stream_end() { return WireEncoder(ReplyKind::StreamClosed).take(); }

WireBytes reply_api_error(std::string_view text) {
  WireEncoder out(ReplyKind::ApiError);
  out.put_string(text);
  return out.take();
}

WireBytes reply_failure(std::string_view text) {
  WireEncoder out(ReplyKind::Failure);
  out.put_string(text);
  return out.take();
}

}  // namespace quaystep
