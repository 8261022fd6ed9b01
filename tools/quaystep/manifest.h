// tools/quaystep/manifest.h
//
// "quaystep manifest": writes the installed manifest of a first release,
// the file an AppDir carries as usr/bin/sq.version and from which the
// library learns the application's id, version and channel. The same
// fields as the manifest inside the packages "pack" makes, so the first
// install and later updates agree. Pure apart from writing the file.
#ifndef TOOLS_QUAYSTEP_MANIFEST_H_
#define TOOLS_QUAYSTEP_MANIFEST_H_

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/quaystep/cli.h"

namespace quaystep::tool {

struct ManifestOptions {
  std::string id;
  std::string version;
  std::string channel;
  std::filesystem::path out;
};

// Checks the options as "pack" does, then writes the manifest atomically
// and reads it back with the library's own reader. The message names the
// option or the file at fault.
std::expected<void, std::string> write_installed_manifest(const ManifestOptions& options);

// The "quaystep manifest" command's row in the tool's table.
extern const Command kManifestCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_MANIFEST_H_
