/*
 * Builds a ZIP archive entirely in memory: libzip writes into a growable buffer source, each
 * entry's bytes are attached as a borrowed buffer, and zip_close fills the buffer, which is then
 * read back into a string. Each entry gets deflate, the fixed kEntryTime and Unix attributes from
 * its mode.
 */
#include "tools/quaystep/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace quaystep::tool {
namespace {

constexpr time_t kEntryTime = 1577836800;  // 2020-01-01T00:00:00Z

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string describe(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::expected<std::string, std::string> build_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory) return std::unexpected("zip buffer: " + describe(&error));
  // Without this extra reference, closing or discarding the archive would free the buffer source,
  // leaving nothing to read back.
  zip_source_keep(memory.get());  // read back after the archive is closed
  zip_t* archive = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string message = "zip open: " + describe(&error);
    zip_error_fini(&error);
    return std::unexpected(message);
  }
  // Shared exit once the archive is open: it takes the archive's error text before zip_discard
  // drops the archive and its pending entries.
  auto fail = [&](const char* what) {
    std::string message = std::string(what) + ": " + zip_strerror(archive);
    zip_discard(archive);
    zip_error_fini(&error);
    return std::unexpected(message);
  };
  for (const ZipEntry& entry : entries) {
    // The bytes stay alive in `entries` until zip_close below.
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    if (data == nullptr) return fail("zip entry");
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes ownership of the source only on success, so a refused entry's source is
      // freed here.
      zip_source_free(data);
      return fail("zip add");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The Unix mode goes in the high 16 bits with the regular-file type set. Mode 0755 gives
    // (0100000 | 0755) << 16, and bits outside 07777 are dropped, so 0100644 counts as 0644.
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (entry.mode & 07777)) << 16;
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive, i, kEntryTime, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
      return fail("zip entry options");
    }
  }
  // Compression and writing into the memory buffer happen only here. A failed close leaves the
  // archive open, so fail discards it.
  if (zip_close(archive) != 0) return fail("zip close");

  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(memory.get(), &stat) != 0 || zip_source_open(memory.get()) != 0) {
    zip_error_fini(&error);
    return std::unexpected("zip read back failed");
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  // The whole length is read in one call; anything shorter is treated as failure below.
  const zip_int64_t n = zip_source_read(memory.get(), bytes.data(), stat.size);
  zip_source_close(memory.get());
  zip_error_fini(&error);
  if (n != static_cast<zip_int64_t>(stat.size)) return std::unexpected("zip read back failed");
  return bytes;
}

}  // namespace quaystep::tool
