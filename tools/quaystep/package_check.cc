/*
 * Opens a ZIP package read-only with consistency checks, then decompresses every entry to its end
 * so the reader reports any entry whose data disagrees with what the archive records.
 * check_package_entries walks the entries and gathers one damage line per failing entry, while
 * read_entry_to_end opens one entry and returns the reader's message, or an empty string. Both
 * handles are freed by unique_ptr deleters, so every early return releases them.
 */
#include "tools/quaystep/package_check.h"

#include <zip.h>

#include <memory>

#include "format/bundle.h"
#include "base/text.h"

namespace quaystep::tool {

namespace {

struct ArchiveCloser {
  // zip_discard closes without writing anything back, which fits an archive opened only for
  // reading.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The reader's complaint about one entry, or empty when it reads whole.
std::string read_entry_to_end(zip_t* archive, zip_uint64_t index) {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return zip_strerror(archive);
  char chunk[65536];
  for (;;) {
    // The bytes are thrown away; the loop only waits for end of data (0) or a read error
    // (negative).
    const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n == 0) return {};
    if (n < 0) return zip_file_strerror(file.get());
  }
}

}  // namespace

PackageCheck check_package_entries(const std::filesystem::path& path) {
  PackageCheck check;
  int code = 0;
  // ZIP_CHECKCONS also compares each local header with the directory.
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    check.damage.push_back("not a readable ZIP archive: " + zip_error_text(code));
    return check;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // A negative count from the reader is taken as no entries, so the loop below does not run.
  check.entries = count > 0 ? static_cast<std::size_t>(count) : 0;
  for (zip_uint64_t i = 0; i < check.entries; ++i) {
    const char* name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    const std::string problem = read_entry_to_end(archive.get(), i);
    if (problem.empty()) continue;
    // An entry whose name cannot be read is reported as "?".
    check.damage.push_back("entry " + debug_quote(name != nullptr ? name : "?") + ": " + problem);
  }
  return check;
}

}  // namespace quaystep::tool
