// tools/quaystep/feed_json.h
//
// Writes a release feed as JSON: one object with the member "Assets", each
// asset with its nine members in declaration order, so that the engine's
// feed reader gives back exactly the same records. Pure functions.
#ifndef TOOLS_QUAYSTEP_FEED_JSON_H_
#define TOOLS_QUAYSTEP_FEED_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"

namespace quaystep::tool {

// `text` as a JSON string literal, quotes included. Control characters are
// escaped; the text is expected to be valid UTF-8 (callers check).
std::string json_quote(std::string_view text);

// The feed document, indented by two spaces, ending with a line break.
std::string feed_to_json(const QuaystepAssetFeed& feed);

// feed_to_json with the members "Expires" (UTC text) and "Serial" after
// Assets: the feed as it is signed.
std::string signed_feed_to_json(const QuaystepAssetFeed& feed, std::string_view expires,
                                std::uint64_t serial);

// "releases.<channel>.json".
std::string feed_file_name(std::string_view channel);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_FEED_JSON_H_
