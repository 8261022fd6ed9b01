// release/delta_format.h
//
// What making a delta (delta_make.cc) and applying one (delta_apply.cc)
// share: the format's magic and operation codes (docs/delta-format.md) and
// raw deflate data read back. Internal to the release library; its callers
// use release/delta.h.
#ifndef RELEASE_DELTA_FORMAT_H_
#define RELEASE_DELTA_FORMAT_H_

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quaystep::release::delta_format {

inline constexpr std::string_view kMagic{"QDELTA2\0", 8};
inline constexpr std::uint8_t kOpCopy = 0x01, kOpLiteral = 0x02, kOpPatch = 0x03, kOpImage = 0x04;
inline constexpr int kWindowLogMax = 31;  // zstd's largest window: kMaxEntryBytes

// A ZIP entry's deflate settings, as a PATCH operation records them.
struct DeflateSettings {
  int level;
  int mem_level;
};

// zstd contexts, freed with their owner.
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// Whether a zstd frame of `frame_size` bytes can yield `size` bytes: a
// block yields at most 128 KiB and takes at least its 3-byte header. Sizes
// a delta declares are checked so before memory is reserved for them.
inline bool frame_can_yield(std::uint64_t frame_size, std::uint64_t size) {
  return size / (128 * 1024) <= frame_size / 3;
}

// Raw deflate data (no zlib header) inflated to exactly `out.size()` bytes.
bool inflate_raw(std::string_view data, std::span<char> out);

// Little-endian fields, and LEB128 numbers for the image patch's tables.
void put_le(std::string& out, std::uint64_t v, int bytes);
inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, std::uint16_t v) { put_le(out, v, 2); }
inline void put_u32(std::string& out, std::uint32_t v) { put_le(out, v, 4); }
inline void put_u64(std::string& out, std::uint64_t v) { put_le(out, v, 8); }
void put_varint(std::string& out, std::uint64_t v);

// Cursor over a delta's bytes; a short read fails and consumes nothing.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  template <class T>
  bool read(T& v) {
    if (data_.size() < sizeof(T)) return false;
    std::uint64_t value = 0;
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<std::uint8_t>(data_[static_cast<std::size_t>(i)]);
    }
    v = static_cast<T>(value);
    data_.remove_prefix(sizeof(T));
    return true;
  }
  bool read_varint(std::uint64_t& v);
  bool read_bytes(std::uint64_t n, std::string_view& out) {
    if (data_.size() < n) return false;
    out = data_.substr(0, static_cast<std::size_t>(n));
    data_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// The smallest zstd window log (at least 10) that covers `bytes`.
int window_log_for(std::uint64_t bytes);
// Caps a compressor's match tables; a smaller input already gets smaller ones.
void limit_tables(ZSTD_CCtx* cctx, int window_log, int hash_log, int chain_log);

}  // namespace quaystep::release::delta_format

#endif  // RELEASE_DELTA_FORMAT_H_
