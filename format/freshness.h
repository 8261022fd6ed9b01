// format/freshness.h
//
// What a signed release feed says about itself beyond its records: how long
// it may be believed, whether it is older than one this install already
// believed, and which application and channel it was signed for. A
// signature alone would let whoever serves the feed hand out an old signed
// feed (rolling clients back), keep serving the last one (hiding releases),
// or serve another channel's or another application's signed feed in its
// place; four extra top-level members of the feed close those ways:
//   "Expires":   the time after which the feed is refused, RFC 3339 text in
//                UTC with seconds, e.g. "2026-12-20T06:00:00Z";
//   "Serial":    a JSON integer from 1 up, raised by every signing;
//   "PackageId": the id of the application, as in its manifest;
//   "Channel":   the channel the feed is published for.
// Feed readers ignore members they do not know, so unsigned clients read
// signed feeds unchanged. The members are found as the feed reader finds
// members (format/feed.h: names after full lower-casing, of names that
// lower-case alike the last in byte order, syntax of every other member
// only), so a feed that reads for an install without keys reads here too.
//
// The highest serial accepted is kept per signing key and channel in the
// packages directory, in ".feed-key-serial.<key id>.<channel>" (the
// channel percent-encoded to a plain file name): one line "SERIAL SHA256"
// where SHA256 is the upper-case hex digest of the feed bytes accepted
// with it, so that the same serial with other bytes is told apart from a
// repeated fetch. A key's serials say nothing about another key's: a key
// that was stolen and removed from the key file cannot hold the keys after
// it back with a huge serial. Installs from before per-key records kept
// one record per channel, ".feed-serial.<channel>", in the same format;
// it counts as the record of every key without one of its own until the
// channel's first feed is accepted under per-key records, and is then
// removed. Records are written through a temporary file and a rename,
// never through a symbolic link, readable by their owner only.
//
// Functions block only on the file system; safe from any thread. Two checks
// racing on one install may each record their serial; the file then holds
// one of two serials that were both valid moments before.
#ifndef FORMAT_FRESHNESS_H_
#define FORMAT_FRESHNESS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quaystep {

struct FeedFreshness {
  std::optional<std::int64_t> expires;  // Unix seconds
  std::optional<std::uint64_t> serial;
};

// Every member above; absent ones stay empty.
struct SignedFeedClaims {
  FeedFreshness freshness;
  std::optional<std::string> package_id;
  std::optional<std::string> channel;
};

// The four members of the feed in `json`. Fails (with a message naming the
// member) when a present member has the wrong type or form, and with "the
// feed is not a JSON object" when the text is not one.
std::expected<SignedFeedClaims, std::string> read_signed_feed_claims(std::string_view json);

// Expires and Serial alone, by the same rules; the other two members are
// not looked at.
std::expected<FeedFreshness, std::string> read_feed_freshness(std::string_view json);

// Why a feed claiming `claims` is not the one an install of `package_id`
// asked for on `channel`, or nothing. Both are compared byte for byte; a
// missing member is a mismatch.
std::optional<std::string> identity_problem(const SignedFeedClaims& claims,
                                            std::string_view package_id,
                                            std::string_view channel);

// "YYYY-MM-DDTHH:MM:SSZ" for Unix seconds, and back (that form only; a year
// outside 1970-9999 does not parse).
std::string format_utc(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_utc(std::string_view text);

// What this install accepted last for one channel under one key.
struct AcceptedFeed {
  std::uint64_t serial = 0;
  std::string sha256;  // of the accepted bytes, upper-case hex
  friend bool operator==(const AcceptedFeed&, const AcceptedFeed&) = default;
};

// `text` as part of a plain file name: every byte but ASCII letters,
// digits, '.', '_' and '-' percent-encoded, so no '/' and no control
// character survives.
std::string percent_encode_for_file_name(std::string_view text);

// packages_dir / ".feed-key-serial.<key_id>.<channel, percent-encoded>".
std::filesystem::path key_accepted_feed_path(const std::filesystem::path& packages_dir,
                                             std::string_view channel, std::string_view key_id);

// packages_dir / ".feed-serial.<channel, percent-encoded>": the one record
// per channel of installs from before per-key records.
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

#endif  // FORMAT_FRESHNESS_H_
