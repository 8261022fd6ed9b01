// release/zip_layout.h
//
// Where each entry's data lies in a ZIP archive held in memory, read from
// the central directory and the local headers, with every offset checked
// against the archive's length (the input may be hostile). Archives needing
// ZIP64 (over 4 GiB) are refused. Pure functions; safe from any thread.
#ifndef RELEASE_ZIP_LAYOUT_H_
#define RELEASE_ZIP_LAYOUT_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep::release {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct EntryLayout {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;         // uncompressed
  std::uint64_t data_offset = 0;  // first byte of the (compressed) data
};

// Entries in central-directory order.
std::expected<std::vector<EntryLayout>, std::string> read_zip_layout(std::string_view archive);

}  // namespace quaystep::release

#endif  // RELEASE_ZIP_LAYOUT_H_
