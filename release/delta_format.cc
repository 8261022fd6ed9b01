#include "release/delta_format.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>

#include "release/delta.h"

namespace quaystep::release {

namespace delta_format {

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

}  // namespace delta_format

Sha256 sha256_of(std::string_view bytes) {
  Sha256 digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace quaystep::release
