// tools/quaystep/release_controls.h
//
// Releasing safely: "quaystep rollout" stages a full release to a share of
// installs (a percent, a ramp over days, paused, or everyone again),
// "quaystep pull" withdraws a version so that no install is offered it and
// installs on it go to the newest release that was not pulled, and
// "quaystep prune" drops old releases from a channel's feed and deletes the
// package files no feed of the folder names any more (a dry run unless
// --apply). Each holds the folder's ReleasesLock while it reads and writes,
// changes the feed in place (every other byte stays) and signs it again
// when it was signed, as pack does: with --sign KEYFILE.
#ifndef TOOLS_QUAYSTEP_RELEASE_CONTROLS_H_
#define TOOLS_QUAYSTEP_RELEASE_CONTROLS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"
#include "tools/quaystep/cli.h"

namespace quaystep::tool {

// The feed text with the Rollout of full release `version` set to `json`
// ("" removes it: everyone).
std::expected<std::string, std::string> with_rollout(std::string_view text,
                                                     std::string_view version,
                                                     std::string_view json);

// The feed text with `version` added to its Withdrawn list (unchanged when
// it is there already).
std::expected<std::string, std::string> with_withdrawn(std::string_view text,
                                                       std::string_view version);

// What prune keeps of a feed: the `keep` newest full releases that were not
// withdrawn, and the newest that is also offered to everyone (`staged`, by
// asset index, marks those that are not: installs outside a staged
// release's share need one to fall back on), every release (full or delta)
// above the oldest of them, and the deltas that lead up to them; an asset
// whose version does not parse is kept. Indexes into the feed's assets,
// ascending.
struct PrunePlan {
  std::vector<std::size_t> removed;
  std::string oldest_kept;  // empty when nothing is kept
};
PrunePlan plan_prune(const QuaystepAssetFeed& feed, const std::vector<std::string>& withdrawn,
                     const std::vector<bool>& staged, std::size_t keep);

// What inspect and check say about a feed's release controls: a line per
// staged release and one for the withdrawn versions; warnings for members
// installs cannot use. With `staging_id` (check --root), whether that
// install is in each staged release's share, and why.
struct ControlReport {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};
ControlReport describe_release_controls(std::string_view feed_text, std::int64_t now,
                                        const std::optional<std::string>& staging_id);

// The clock the controls are judged by: Unix seconds.
std::int64_t unix_seconds_now();

extern const Command kRolloutCommand;
extern const Command kPullCommand;
extern const Command kPruneCommand;

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_RELEASE_CONTROLS_H_
