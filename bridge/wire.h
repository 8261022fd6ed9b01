// bridge/wire.h
//
// The byte encoding shared with the Dart side: little-endian, unpadded, no
// tags. WireDecoder reads the arguments of one call from a request buffer
// that it owns and frees; WireEncoder builds one reply message in a single
// growable malloc block that is later handed to the Dart VM as external
// data. A short or malformed read gives a DecodeError naming the problem and
// leaves the position where it was.
//
// Threads: each decoder and encoder belongs to one thread for its life; no
// state is shared between them.
#ifndef BRIDGE_WIRE_H_
#define BRIDGE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/progress_sink.h"
#include "format/records.h"

namespace quaystep {

// The first byte of every reply and stream message.
enum class ReplyKind : std::uint8_t { Success = 0, ApiError = 1, StreamClosed = 2, Failure = 3 };

// What init_quaystep receives.
struct QuaystepConfig {
  std::string url;
  std::optional<std::string> channel;
  bool allow_downgrade = false;
  friend bool operator==(const QuaystepConfig&, const QuaystepConfig&) = default;
};

// A decoding problem; the text becomes the call's failure message.
struct DecodeError {
  std::string message;
};
template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// Parses the decimal port number of a ProgressSink: one optional "+" or
// "-", then one or more digits, nothing else, within int64.
std::optional<std::int64_t> parse_port_number(std::string_view text);

class WireDecoder {
 public:
  // Takes ownership of `buffer` (from bridge_buffer_new, or any non-null
  // placeholder when `buffer_length` is 0). Reads never go past
  // `buffer_length`; finish() compares the position with `data_length`.
  WireDecoder(std::uint8_t* buffer, std::int32_t buffer_length, std::int32_t data_length);
  ~WireDecoder();
  WireDecoder(const WireDecoder&) = delete;
  WireDecoder& operator=(const WireDecoder&) = delete;

  DecodeResult<bool> read_bool();
  DecodeResult<std::int32_t> read_i32();
  DecodeResult<std::vector<std::uint8_t>> read_bytes();
  DecodeResult<std::string> read_string();  // valid UTF-8 only
  DecodeResult<std::optional<std::string>> read_opt_string();
  DecodeResult<std::optional<bool>> read_opt_bool();
  DecodeResult<QuaystepConfig> read_config();
  DecodeResult<ProgressSink> read_progress_sink();

  // Succeeds when exactly `data_length` bytes were read. Frees the buffer
  // either way; no read may follow.
  std::expected<void, DecodeError> finish();

  std::size_t position() const { return position_; }

 private:
  // Yields the next `count` bytes, or an error when they pass the buffer's end.
  DecodeResult<const std::uint8_t*> take(std::size_t count);
  void release();

  std::uint8_t* buffer_;
  std::size_t buffer_length_;
  std::size_t data_length_;
  std::size_t position_ = 0;
};

// Finished message bytes in one malloc block. Owning and move-only;
// release() hands the block over and leaves this empty.
class WireBytes {
 public:
  WireBytes() = default;
  WireBytes(std::uint8_t* data, std::size_t size, std::size_t capacity)
      : data_(data), size_(size), capacity_(capacity) {}
  WireBytes(WireBytes&& other) noexcept;
  WireBytes& operator=(WireBytes&& other) noexcept;
  ~WireBytes();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
  std::uint8_t* release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class WireEncoder {
 public:
  explicit WireEncoder(ReplyKind kind);
  WireEncoder(const WireEncoder&) = delete;
  WireEncoder& operator=(const WireEncoder&) = delete;
  ~WireEncoder();

  void put_bool(bool value);
  void put_i16(std::int16_t value);
  void put_i32(std::int32_t value);
  void put_u64(std::uint64_t value);
  void put_bytes(const void* data, std::size_t size);  // length, then bytes
  void put_string(std::string_view text);
  void put_asset(const QuaystepAsset& asset);
  void put_update_info(const UpdateInfo& info);
  void put_opt_update_info(const std::optional<UpdateInfo>& info);

  // The message, shrunk to its length. The encoder is empty afterwards.
  WireBytes take();

 private:
  void append(const void* data, std::size_t size);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Complete reply messages.
WireBytes reply_success();                    // 00
WireBytes reply_stream_item(std::int16_t progress);  // 00, value
WireBytes reply_stream_end();                 // 02
WireBytes reply_api_error(std::string_view text);  // 01, string
WireBytes reply_failure(std::string_view text);    // 03, string

}  // namespace quaystep

#endif  // BRIDGE_WIRE_H_
