/*
 * Locates each entry's data in a ZIP archive without reading the entry data. The end record is
 * found by scanning backwards through at most the last 22 + 65535 bytes. Its count and directory
 * offset lead to the central directory, and each central record points to a local header whose
 * name and extra lengths give the data offset. Every offset is checked against the archive size
 * before use, ZIP64 markers are refused, and the string_view overload wraps the same reader in a
 * ReadAt over memory.
 */
#include "release/zip_layout.h"

#include <algorithm>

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

// Little-endian: the last byte ends up in the top 8 bits; callers keep at + 4 within bytes.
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

Outcome<std::vector<EntryLayout>> read_zip_layout(std::string_view archive) {
  return read_zip_layout(archive.size(), [archive](std::uint64_t offset, std::size_t length) {
    return Outcome<std::string>(archive.substr(offset, length));
  });
}

Outcome<std::vector<EntryLayout>> read_zip_layout(std::uint64_t size, const ReadAt& read_at) {
  if (size < kEndSize) return fail(ErrorKind::Zip, "not a ZIP archive (too short)");
  // The end record is searched from the back: an archive comment may follow it.
  const std::uint64_t tail_start = size - std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  auto tail = read_at(tail_start, static_cast<std::size_t>(size - tail_start));
  if (!tail) return std::unexpected(tail.error());
  // Starts at the last position where a whole 22-byte record fits and moves towards the front, so
  // the record nearest the end wins; end + 4 never passes the tail.
  std::size_t end = tail->size() - kEndSize;
  while (le32(*tail, end) != kEndSignature) {
    if (end == 0) return fail(ErrorKind::Zip, "not a ZIP archive (no end record)");
    --end;
  }
  // Offsets 10 and 16 of the end record hold the total entry count and the central directory's
  // offset.
  const std::uint16_t count = le16(*tail, end + 10);
  const std::uint32_t directory_offset = le32(*tail, end + 16);
  // 0xFFFF and 0xFFFFFFFF mark values that the format keeps in a ZIP64 record instead.
  if (count == 0xFFFF || directory_offset == 0xFFFFFFFF) {
    return fail(ErrorKind::Zip, "ZIP64 archives are not supported");
  }
  const std::uint64_t end_offset = tail_start + end;
  if (directory_offset > end_offset) {
    return fail(ErrorKind::Zip, "damaged ZIP central directory");
  }
  // Every record lies between the directory's start and the end record.
  auto directory = read_at(directory_offset, static_cast<std::size_t>(end_offset - directory_offset));
  if (!directory) return std::unexpected(directory.error());
  const std::string_view records = *directory;
  std::vector<EntryLayout> entries;
  entries.reserve(count);
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    // at never passes records.size(), because each next is checked first, so this subtraction
    // cannot wrap.
    if (records.size() - at < kCentralSize || le32(records, at) != kCentralSignature) {
      return fail(ErrorKind::Zip, "damaged ZIP central directory");
    }
    EntryLayout entry;
    entry.method = le16(records, at + 10);
    entry.crc32 = le32(records, at + 16);
    entry.compressed_size = le32(records, at + 20);
    entry.size = le32(records, at + 24);
    const std::size_t name_length = le16(records, at + 28);
    // The next record follows the fixed part, the name, the extra field and the comment, whose
    // lengths sit at 28, 30 and 32.
    const std::size_t next = at + kCentralSize + name_length + le16(records, at + 30) +
                             le16(records, at + 32);
    const std::uint64_t local = le32(records, at + 42);
    if (next > records.size()) return fail(ErrorKind::Zip, "damaged ZIP central directory");
    if (entry.compressed_size == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      return fail(ErrorKind::Zip, "ZIP64 entries are not supported");
    }
    entry.name = std::string(records.substr(at + kCentralSize, name_length));
    // Written as a subtraction, so local + 30 cannot overflow.
    if (local > size || size - local < kLocalSize) {
      return fail(ErrorKind::Zip, "damaged ZIP local header of " + entry.name);
    }
    auto header = read_at(local, kLocalSize);
    if (!header) return std::unexpected(header.error());
    if (le32(*header, 0) != kLocalSignature) {
      return fail(ErrorKind::Zip, "damaged ZIP local header of " + entry.name);
    }
    // The local header's own name and extra lengths are used, since they may differ from the
    // central record's.
    entry.data_offset = local + kLocalSize + le16(*header, 26) + le16(*header, 28);
    // Again a subtraction rather than an addition, so data_offset + compressed_size cannot
    // overflow.
    if (entry.data_offset > size || size - entry.data_offset < entry.compressed_size) {
      return fail(ErrorKind::Zip, "ZIP entry " + entry.name + " runs past the archive's end");
    }
    entries.push_back(std::move(entry));
    at = next;
  }
  return entries;
}

}  // namespace quaystep::release
