// engine/feed.h
//
// Reading a release feed ("releases.<channel>.json") from JSON text. The text
// is parsed into a complete value tree first, so a syntax error anywhere,
// invalid UTF-8 included, fails the read even in members that are ignored.
// Member names are matched after full Unicode lower-casing; of several names
// that lower-case alike, the one last in byte order wins, and of a name
// written twice, the later one. Types are strict: a present member of the
// wrong type (null included) fails the whole read, and the first failure
// ends it. Pure functions; safe from any thread.
#ifndef ENGINE_FEED_H_
#define ENGINE_FEED_H_

#include <string_view>

#include "engine/error.h"
#include "engine/records.h"

namespace quaystep {

// The feed in `json`, or an Error of kind Json describing the first problem
// ("invalid type: null, expected a string"...). Missing members take their
// empty defaults; members of other names are ignored.
[[nodiscard]] Result<QuaystepAssetFeed> read_feed(std::string_view json);

// read_feed for a text the caller gives up: the spare capacity after its
// end, when there is enough (64 bytes), saves a copy of a large feed.
[[nodiscard]] Result<QuaystepAssetFeed> read_feed_text(std::string&& json);

// One asset object in `json`, by the same rules.

[[nodiscard]] Result<QuaystepAsset> read_asset(std::string_view json);

}  // namespace quaystep

#endif  // ENGINE_FEED_H_
