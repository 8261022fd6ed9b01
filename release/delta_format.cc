/*
 * Implements the helpers that making and applying a delta share: exact raw inflation,
 * little-endian and LEB128 writers, LEB128 reading on the Reader, zstd window and table sizing,
 * and a one-call SHA256 through OpenSSL. Each works on buffers the caller owns and keeps no state
 * between calls.
 */
#include "release/delta_format.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>

#include "release/delta.h"

namespace quaystep::release {

namespace delta_format {

// Succeeds only when the stream ends exactly as out fills. Too little output leaves out_left above
// zero. Too much stops with Z_BUF_ERROR once out is full. Input that runs out early stops the loop
// on a call that makes no progress.
bool inflate_raw(std::string_view data, std::span<char> out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t in_left = data.size(), out_left = out.size();
  int status = Z_OK;
  while (status == Z_OK) {
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_chunk = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
    z.avail_in = in_chunk;
    z.avail_out = out_chunk;
    status = inflate(&z, Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    out_left -= out_chunk - z.avail_out;
    if (status == Z_BUF_ERROR || (status == Z_OK && in_chunk == z.avail_in && out_chunk == z.avail_out)) break;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END && out_left == 0;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Stores seven bits per byte, lowest first, with the high bit set on every byte but the last; 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads at most ten bytes, and the tenth may carry only the 64th bit; on failure nothing is
// consumed.
bool Reader::read_varint(std::uint64_t& v) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < data_.size() && i < 10; ++i) {
    const auto byte = static_cast<std::uint8_t>(data_[i]);
    if (i == 9 && byte > 1) return false;  // beyond 64 bits
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      v = value;
      data_.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// For example, 3000 bytes give 12, since 2^11 = 2048 is too small and 2^12 = 4096 covers it; the
// result never exceeds kWindowLogMax.
int window_log_for(std::uint64_t bytes) {
  int log = 10;
  while (log < kWindowLogMax && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

// Keeps the hash log within the window log and the chain log at most one above it.
void limit_tables(ZSTD_CCtx* cctx, int window_log, int hash_log, int chain_log) {
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, std::min(hash_log, window_log));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, std::min(chain_log, window_log + 1));
}

}  // namespace delta_format

Sha256 sha256_of(std::string_view bytes) {
  Sha256 digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace quaystep::release
