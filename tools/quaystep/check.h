// tools/quaystep/check.h
//
// "quaystep check": runs the engine's update check for an install tree
// against an update server, exactly as the application would, and explains
// the decision: the channel and where it came from, the installed and the
// newest versions, the staged and withdrawn releases (with --root, whether
// the install is in each share), the local base package and the deltas
// chosen. Nothing is downloaded. Like the application's own check it
// removes a downloaded package of a withdrawn version from the packages
// directory and notes the withdrawn versions there; it changes nothing
// else.
#ifndef TOOLS_QUAYSTEP_CHECK_H_
#define TOOLS_QUAYSTEP_CHECK_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/quaystep/cli.h"

namespace quaystep::tool {

struct CheckOptions {
  std::string url;
  std::optional<std::string> channel;
  bool allow_downgrade = false;
  // The AppImage's mount root (holding usr/bin/UpdateNix and
  // usr/bin/sq.version); absent: located from this process, as the library
  // does.
  std::optional<std::filesystem::path> root;
};

// The report, one line per fact, or the engine's error text.
std::expected<std::vector<std::string>, std::string> check_install(const CheckOptions& options);

// The "quaystep check" command's row in the tool's table.
extern const Command kCheckCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_CHECK_H_
