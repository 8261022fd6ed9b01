// release/delta_format.h
//
// What making a delta (delta_make.cc) and applying one (delta_apply.cc)
// share: the format's magic and operation codes (docs/delta-format.md) and
// raw deflate data read back. Internal to the release library; its callers
// use release/delta.h.
#ifndef RELEASE_DELTA_FORMAT_H_
#define RELEASE_DELTA_FORMAT_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace quaystep::release::delta_format {

inline constexpr std::string_view kMagic{"QDELTA2\0", 8};
inline constexpr std::uint8_t kOpCopy = 0x01, kOpLiteral = 0x02, kOpPatch = 0x03;
inline constexpr int kWindowLogMax = 31;  // zstd's largest window: kMaxEntryBytes

// A ZIP entry's deflate settings, as a PATCH operation records them.
struct DeflateSettings {
  int level;
  int mem_level;
};

// Raw deflate data (no zlib header) inflated to exactly `out.size()` bytes.
bool inflate_raw(std::string_view data, std::span<char> out);

}  // namespace quaystep::release::delta_format

#endif  // RELEASE_DELTA_FORMAT_H_
