// tools/quaystep/feed_json.h
//
// Writes a release feed as JSON: one object with the member "Assets", each
// asset with its nine members in declaration order, so that the engine's
// feed reader gives back exactly the same records. Also changes a feed's
// text in place: members the tool owns get their values, assets are added,
// and everything else stays byte for byte, so that members a newer (or
// another) writer put there survive pack and sign. Pure functions.
#ifndef TOOLS_QUAYSTEP_FEED_JSON_H_
#define TOOLS_QUAYSTEP_FEED_JSON_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"  // json_quote
#include "format/records.h"

namespace quaystep::tool {

// The feed document, indented by two spaces, ending with a line break.
std::string feed_to_json(const QuaystepAssetFeed& feed);

// One asset object as feed_to_json writes it, indented for the Assets array.
std::string asset_to_json(const QuaystepAsset& asset);

// Whether the member name `raw` (as written, escapes included, without its
// quotes) names `lower_name` (ASCII lower case) as the engine's feed reader
// matches names: after full lower-casing, under which of all characters only
// the ASCII letters and the Kelvin sign (to "k") become ASCII letters.
bool member_name_is(std::string_view raw, std::string_view lower_name);

// A top-level member to give a value: its name as written when added, and
// its value as JSON text.
struct MemberValue {
  std::string_view name;
  std::string json;
};

// `text`, a feed the engine's reader accepts, with each member of `members`
// set: the first member of that name (matched by member_name_is) keeps its
// place and name and gets the value, later ones of that name go, and a
// member not there is added at the end. `added` assets go at the end of
// the Assets array the reader takes (an array made when there is none). All
// other bytes stay. Fails on text the engine's reader refuses, and when the
// reader would not see the releases of `text` followed by `added` in the
// result.
std::expected<std::string, std::string> edit_feed_text(std::string_view text,
                                                       const std::vector<MemberValue>& members,
                                                       const std::vector<QuaystepAsset>& added);

// The top-level string member `lower_name` of the feed `text` (matched as
// the reader does; of several, the one it would take): nullopt when absent.
// Fails when it is not a string or `text` not one JSON object.
std::expected<std::optional<std::string>, std::string> feed_string_member(
    std::string_view text, std::string_view lower_name);

// The top-level member `lower_name` of the feed `text` as written (of
// several, the one the reader would take); nullopt when absent.
std::expected<std::optional<std::string>, std::string> feed_member_json(
    std::string_view text, std::string_view lower_name);

// `text` with the member `name` of every full release of `version` (in the
// Assets array the reader takes) set to `json`, or removed when nullopt:
// the first member of that name keeps its place, later ones go, a missing
// one is added at the end of the asset. Only for members the reader
// ignores: fails when the records would change, or when the feed has no
// such release.
std::expected<std::string, std::string> edit_release_member(
    std::string_view text, std::string_view version, std::string_view name,
    const std::optional<std::string>& json);

// `text` without the assets at `indexes` of the Assets array the reader
// takes; every other byte stays. Fails when the records left would not be
// exactly the others.
std::expected<std::string, std::string> remove_assets(std::string_view text,
                                                      const std::vector<std::size_t>& indexes);

// "releases.<channel>.json".
std::string feed_file_name(std::string_view channel);

// The channel a feed file is published as, from its name
// ("releases.<channel>.json"); nullopt for another name.
std::optional<std::string> channel_of_feed_file(std::string_view file_name);

}  // namespace quaystep::tool

#endif  // TOOLS_QUAYSTEP_FEED_JSON_H_
