// tools/quaystep/zip_writer.h
//
// Writes release packages: ZIP archives whose entries are deflated, dated
// 2020-01-01 (so the same files always give the same bytes, which keeps
// deltas between releases small) and carry Unix permission bits, so that
// the updater installs executables as executables. Pure functions.
#ifndef TOOLS_QUAYSTEP_ZIP_WRITER_H_
#define TOOLS_QUAYSTEP_ZIP_WRITER_H_

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quaystep::tool {

struct ZipEntry {
  std::string name;  // "/" separated path inside the archive
  std::string bytes;
  mode_t mode = 0644;  // permission bits recorded for the updater
};

// The archive's bytes, entries in the given order; the library's message on
// failure.
std::expected<std::string, std::string> build_zip(const std::vector<ZipEntry>& entries);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_ZIP_WRITER_H_
