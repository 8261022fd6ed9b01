// tools/quaystep/package_check.h
//
// Reads a package the way the updater will: every entry decompressed to its
// end, so that the archive reader compares each entry's CRC-32 and size with
// what the archive records. A package that passes has no damaged entry; the
// manifest and the feed are checked elsewhere. Reads in fixed-size chunks,
// so memory does not grow with the package. Safe from any thread.
#ifndef TOOLS_QUAYSTEP_PACKAGE_CHECK_H_
#define TOOLS_QUAYSTEP_PACKAGE_CHECK_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quaystep::tool {

struct PackageCheck {
  std::size_t entries = 0;       // in the central directory
  std::vector<std::string> damage;  // one line per problem; empty: sound
};

// An archive that cannot be opened gives one problem and no entries.
PackageCheck check_package_entries(const std::filesystem::path& path);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_PACKAGE_CHECK_H_
