// release/zip_writer.h
//
// Writes release packages and test archives: ZIP files whose entries are
// stored or deflated (at level 6, zip's usual trade of size for speed) in
// the order given, all dated 2020-01-01 (so the same
// files always give the same bytes, which keeps deltas between releases
// small), optionally with Unix permission bits so that the updater installs
// executables as executables. Pure functions; safe from any thread.
#ifndef RELEASE_ZIP_WRITER_H_
#define RELEASE_ZIP_WRITER_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "release/failure.h"

namespace quaystep::release {

enum class Compression { Stored, Deflate };

struct ZipEntry {
  std::string name;   // "/" separated path inside the archive
  std::string bytes;  // the content, unless `file` is set
  // Not empty: the content is read from this file while the archive is
  // written, so a large payload is never held in memory.
  std::filesystem::path file = {};
  Compression compression = Compression::Deflate;
  std::optional<mode_t> mode = {};  // permission bits recorded for the updater
  // Not empty: the entry is encrypted (traditional PKWARE) with this
  // password. Only tests want an entry that a reader cannot open.
  std::string password = {};
};

// The archive's bytes; the archive library's message on failure.
Outcome<std::string> build_zip(const std::vector<ZipEntry>& entries);

// Told the share of the archive written so far, from 0 to 1.
using ZipProgress = std::function<void(double share)>;

// The archive written to `path` atomically (release/atomic_file.h).
Outcome<void> write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                        const ZipProgress& progress = {});

}  // namespace quaystep::release

#endif  // RELEASE_ZIP_WRITER_H_
