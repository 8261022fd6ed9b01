// tools/quaystep/feed_json.h
//
// Writes a release feed as JSON: one object with the member "Assets", each
// asset with its nine members in declaration order, so that the engine's
// feed reader gives back exactly the same records. Pure functions.
#ifndef TOOLS_QUAYSTEP_FEED_JSON_H_
#define TOOLS_QUAYSTEP_FEED_JSON_H_

#include <string>
#include <string_view>

#include "engine/records.h"

namespace quaystep::tool {

// `text` as a JSON string literal, quotes included. Control characters are
// escaped; the text is expected to be valid UTF-8 (callers check).
std::string json_quote(std::string_view text);

// The feed document, indented by two spaces, ending with a line break.
std::string feed_to_json(const QuaystepAssetFeed& feed);

// "releases.<channel>.json".
std::string feed_file_name(std::string_view channel);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_FEED_JSON_H_
