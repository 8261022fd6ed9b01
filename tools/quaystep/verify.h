// tools/quaystep/verify.h
//
// "quaystep verify": checks a releases folder the way clients will meet it.
// For every feed "releases.*.json" in the folder and every asset it lists:
// the file is there beside the feed, its size and SHA1/SHA256 are the ones
// the feed gives, every ZIP entry reads whole with a matching CRC, and the
// package's manifest names the feed's PackageId and Version; the feed holds
// one PackageId and is short enough for clients (feed_errors). A feed with
// a signature beside it is checked as installs with keys check it: each
// signature line against the given public keys, Expires (expired fails,
// expiring within kExpiryWarningDays warns), Serial, and PackageId and
// Channel naming the feed's application and channel. The feed's own
// warnings (those of "inspect") come along. Nothing is written. Reads each
// package twice in fixed-size chunks; safe from any thread.
#ifndef TOOLS_QUAYSTEP_VERIFY_H_
#define TOOLS_QUAYSTEP_VERIFY_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "format/signature.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {

struct VerifyReport {
  std::vector<std::string> lines;     // one per asset checked
  std::vector<std::string> failures;  // a client would refuse or fail on these
  std::vector<std::string> warnings;  // allowed, but worth a look
  std::size_t feeds = 0;
  std::size_t assets = 0;
};

// A feed that expires sooner than this is a warning: re-signing is due.
inline constexpr int kExpiryWarningDays = 3;

// Fails only when the folder cannot be listed or holds no feed; everything
// wrong with a feed or a package is a failure line of the report. Without
// `keys` signatures are not checked (and the report says so).
std::expected<VerifyReport, std::string> verify_releases(
    const std::filesystem::path& releases,
    const std::optional<std::vector<PublicKey>>& keys = std::nullopt);

// The "quaystep verify" command's row in the tool's table.
extern const Command kVerifyCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_VERIFY_H_
