// release/zip_layout.h
//
// Where each entry's data lies in a ZIP archive, read from the central
// directory and the local headers, with every offset checked against the
// archive's length (the input may be hostile). Archives needing ZIP64 (over
// 4 GiB) are refused. The archive is held in memory, or read in small pieces
// (the end record, the central directory, each local header), never whole.
// Pure functions; safe from any thread.
#ifndef RELEASE_ZIP_LAYOUT_H_
#define RELEASE_ZIP_LAYOUT_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "release/failure.h"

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
Outcome<std::vector<EntryLayout>> read_zip_layout(std::string_view archive);

// Gives `length` bytes of the archive from `offset` (inside the archive), or
// the failure saying why it cannot.
using ReadAt = std::function<Outcome<std::string>(std::uint64_t offset, std::size_t length)>;

// The same for an archive of `size` bytes read through `read_at`.
Outcome<std::vector<EntryLayout>> read_zip_layout(std::uint64_t size, const ReadAt& read_at);

}  // namespace quaystep::release

#endif  // RELEASE_ZIP_LAYOUT_H_
