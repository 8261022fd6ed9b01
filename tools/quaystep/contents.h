// tools/quaystep/contents.h
//
// "quaystep inspect": shows what a package or a release feed holds. A
// package (a ZIP file) shows its manifest, entries and digests; a feed shows
// its assets and warns about what would make the update check or the
// download fail or surprise: missing digests, versions that do not parse,
// file names that are not plain file names, duplicate versions, unknown
// types; and reports as errors a feed of several package ids or one too
// long for clients. Pure functions apart from reading the file.
#ifndef TOOLS_QUAYSTEP_CONTENTS_H_
#define TOOLS_QUAYSTEP_CONTENTS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "format/records.h"
#include "format/signature.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {

struct InspectReport {
  std::vector<std::string> lines;     // what the file holds
  std::vector<std::string> warnings;  // one line each, without a prefix
  std::vector<std::string> damage;    // a package's unreadable entries
  std::vector<std::string> errors;    // what makes a feed wrong for every client
};

// Warnings about a feed's assets, in asset order.
std::vector<std::string> feed_warnings(const QuaystepAssetFeed& feed);

// What no client gets right with a feed of `feed_bytes` bytes: assets of
// more than one package id (the update check does not compare ids, so it
// would offer one application's package to another), and a length past
// what clients read.
std::vector<std::string> feed_errors(const QuaystepAssetFeed& feed, std::uint64_t feed_bytes);

// Reads a package (a ZIP archive) or a feed (anything else, as JSON; with
// its Expires, Serial and the signature file beside it, verified against
// `keys` when given). Fails when the file cannot be read or is neither.
std::expected<InspectReport, std::string> inspect_file(
    const std::filesystem::path& path,
    const std::optional<std::vector<PublicKey>>& keys = std::nullopt);

// The "quaystep inspect" command's row in the tool's table.
extern const Command kInspectCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_CONTENTS_H_
