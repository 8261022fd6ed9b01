// engine/freshness.h
//
// Freshness of a signed release feed: how long it may be believed, and
// whether it is older than one this install already believed. A signature
// alone would let whoever serves the feed hand out an old signed feed
// (rolling clients back) or keep serving the last one (hiding releases);
// two extra top-level members of the feed close both ways:
//   "Expires": the time after which the feed is refused, RFC 3339 text in
//              UTC with seconds, e.g. "2026-12-20T06:00:00Z";
//   "Serial":  a JSON integer from 1 up, raised by every signing.
// Feed readers ignore members they do not know, so unsigned clients read
// signed feeds unchanged. Names match as the feed reader matches them
// (letter case ignored; of two names that differ only in case, the one last
// in byte order wins).
//
// The highest serial accepted per channel is kept in the packages
// directory, in ".feed-serial.<channel>" (the channel percent-encoded to a
// plain file name): one line "SERIAL SHA256" where SHA256 is the upper-case
// hex digest of the feed bytes accepted with it, so that the same serial
// with other bytes is told apart from a repeated fetch. The file is written
// through a temporary file and a rename, never through a symbolic link.
//
// Functions block only on the file system; safe from any thread. Two checks
// racing on one install may each record their serial; the file then holds
// one of two serials that were both valid moments before.
#ifndef ENGINE_FRESHNESS_H_
#define ENGINE_FRESHNESS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace quaystep {

struct FeedFreshness {
  std::optional<std::int64_t> expires;  // Unix seconds
  std::optional<std::uint64_t> serial;
};

// The two members of the feed in `json`. Fails (with a message) when the
// text is not a JSON object or a present member has the wrong type or form;
// absent members stay empty.
std::expected<FeedFreshness, std::string> read_feed_freshness(std::string_view json);

// "YYYY-MM-DDTHH:MM:SSZ" for Unix seconds, and back (that form only; a year
// outside 1970-9999 does not parse).
std::string format_utc(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_utc(std::string_view text);

// What this install accepted last for one channel.
struct AcceptedFeed {
  std::uint64_t serial = 0;
  std::string sha256;  // of the accepted bytes, upper-case hex
  friend bool operator==(const AcceptedFeed&, const AcceptedFeed&) = default;
};

// packages_dir / ".feed-serial.<channel, percent-encoded>".
std::filesystem::path accepted_feed_path(const std::filesystem::path& packages_dir,
                                         std::string_view channel);

// The record at `path`; nullopt when there is none. A file that does not
// read as a record is logged and counts as none.
std::optional<AcceptedFeed> read_accepted_feed(const std::filesystem::path& path);

// Replaces the record at `path` (creating its directory), atomically.
[[nodiscard]] Result<void> write_accepted_feed(const std::filesystem::path& path,
                                               const AcceptedFeed& record);

// Why the feed must be refused, or nothing: it needs both members, must not
// have expired at `now`, and must not go back on `accepted` (a lower serial,
// or the same serial with bytes of another digest).
std::optional<std::string> freshness_problem(const FeedFreshness& feed, std::string_view sha256,
                                             const std::optional<AcceptedFeed>& accepted,
                                             std::int64_t now);

}  // namespace quaystep

#endif  // ENGINE_FRESHNESS_H_
