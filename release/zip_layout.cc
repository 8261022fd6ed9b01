#include "release/zip_layout.h"

namespace quaystep::release {
namespace {

// Record sizes and signatures of the ZIP format (little-endian).
constexpr std::size_t kEndSize = 22;      // end of central directory record
constexpr std::size_t kCentralSize = 46;  // central directory header, fixed part
constexpr std::size_t kLocalSize = 30;    // local file header, fixed part
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kMaxComment = 0xFFFF;

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}
std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

}  // namespace

std::expected<std::vector<EntryLayout>, std::string> read_zip_layout(std::string_view archive) {
  if (archive.size() < kEndSize) return std::unexpected("not a ZIP archive (too short)");
  // The end record is searched from the back: an archive comment may follow it.
  std::size_t end = archive.size() - kEndSize;
  const std::size_t lowest = end > kMaxComment ? end - kMaxComment : 0;
  while (le32(archive, end) != kEndSignature) {
    if (end == lowest) return std::unexpected("not a ZIP archive (no end record)");
    --end;
  }
  const std::uint16_t count = le16(archive, end + 10);
  const std::uint32_t directory_offset = le32(archive, end + 16);
  if (count == 0xFFFF || directory_offset == 0xFFFFFFFF) {
    return std::unexpected("ZIP64 archives are not supported");
  }
  std::vector<EntryLayout> entries;
  entries.reserve(count);
  std::size_t at = directory_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at > end || end - at < kCentralSize || le32(archive, at) != kCentralSignature) {
      return std::unexpected("damaged ZIP central directory");
    }
    EntryLayout entry;
    entry.method = le16(archive, at + 10);
    entry.crc32 = le32(archive, at + 16);
    entry.compressed_size = le32(archive, at + 20);
    entry.size = le32(archive, at + 24);
    const std::size_t name_length = le16(archive, at + 28);
    const std::size_t next = at + kCentralSize + name_length + le16(archive, at + 30) +
                             le16(archive, at + 32);
    const std::uint64_t local = le32(archive, at + 42);
    if (next > end) return std::unexpected("damaged ZIP central directory");
    if (entry.compressed_size == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      return std::unexpected("ZIP64 entries are not supported");
    }
    entry.name = std::string(archive.substr(at + kCentralSize, name_length));
    if (local > archive.size() || archive.size() - local < kLocalSize ||
        le32(archive, local) != kLocalSignature) {
      return std::unexpected("damaged ZIP local header of " + entry.name);
    }
    entry.data_offset = local + kLocalSize + le16(archive, local + 26) + le16(archive, local + 28);
    if (entry.data_offset > archive.size() ||
        archive.size() - entry.data_offset < entry.compressed_size) {
      return std::unexpected("ZIP entry " + entry.name + " runs past the archive's end");
    }
    entries.push_back(std::move(entry));
    at = next;
  }
  return entries;
}

}  // namespace quaystep::release
