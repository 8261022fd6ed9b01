/*
 * Checks edit_feed_text and feed_string_member against the engine's own reader, read_feed. Each
 * table case first has read_feed accept its input, then runs the edit and compares the whole
 * result with an exact expected string, so any stray byte, moved separator or reordered member
 * fails the case. The last test reads the bound feed back and compares records, showing the added
 * members do not change what the reader returns.
 */
#include "tools/quaystep/feed_json.h"

#include <gtest/gtest.h>

#include "format/feed.h"

namespace quaystep::tool {
namespace {

// Builds a full release of "App" whose file name follows the version, e.g. "2.0.0" gives
// "App-2.0.0-full.nupkg"; the hash and size are fixed, so assets built here differ only by
// version.
QuaystepAsset asset(const std::string& version) {
  QuaystepAsset a;
  a.PackageId = "App";
  a.Version = version;
  a.Type = "Full";
  a.FileName = "App-" + version + "-full.nupkg";
  a.SHA256 = std::string(64, 'A');
  a.Size = 7;
  return a;
}

// Members the tool does not know, at the top and inside an asset, in a
// layout of someone else's, survive every edit byte for byte; the tool's
// own members are set where they stand, added when missing, and said once.
TEST(EditFeedText, ChangesOnlyWhatItSetsAndAdds) {
  // The unknown "Mirror" member, with a nested array and the number 2e5, reappears unchanged in
  // every expected string that uses old_asset.
  const std::string old_asset =
      "{\"PackageId\":\"App\",\"Version\":\"1.0.0\",\"Type\":\"Full\",\"FileName\":\"a\","
      "\"Mirror\":{\"url\":\"x\",\"w\":[1,2e5]}}";
  struct Case {
    std::string name;
    std::string text;
    std::vector<MemberValue> members;
    std::vector<QuaystepAsset> added;
    std::string expected;
  };
  // The expected strings embed asset_to_json's output, so these cases test where assets go and
  // which separators surround them, not how an asset is written.
  const std::string added_json = asset_to_json(asset("2.0.0"));
  const Case cases[] = {
      {"unknown members stay, Serial set in place, others appended",
       "{ \"Extra\" : {\"a\": [true, null]},\t\"Serial\": 4,\n\"Assets\":[" + old_asset +
           "] , \"Zed\": \"}]\\\"\" }\n",
       {{"Serial", "5"}, {"Channel", "\"stable\""}},
       {},
       "{ \"Extra\" : {\"a\": [true, null]},\t\"Serial\": 5,\n\"Assets\":[" + old_asset +
           "] , \"Zed\": \"}]\\\"\",\n  \"Channel\": \"stable\" }\n"},
      {"names matched as the reader matches them; repeats dropped with their separators",
       "{\"serial\": 1, \"Assets\": [], \"\\u0053ERIAL\": 2, \"Pac\xE2\x84\xAA" "ageId\": \"Old\"}",
       {{"Serial", "3"}, {"PackageId", "\"App\""}},
       {},
       "{\"serial\": 3, \"Assets\": [], \"Pac\xE2\x84\xAA" "ageId\": \"App\"}"},
      {"a repeat between members goes with one separator",
       "{\"Serial\": 1, \"serial\": 2, \"Assets\": []}",
       {{"Serial", "3"}},
       {},
       "{\"Serial\": 3, \"Assets\": []}"},
      {"assets go after the last release, unknown members kept",
       "{\"Assets\": [" + old_asset + "  ]}",
       {},
       {asset("2.0.0")},
       "{\"Assets\": [" + old_asset + ",\n" + added_json + "  ]}"},
      {"an empty Assets array gets its first release",
       "{\"Assets\": [ ], \"X\": 1}\n",
       {},
       {asset("2.0.0")},
       "{\"Assets\": [\n" + added_json + "\n  ], \"X\": 1}\n"},
      {"no Assets member: one is made",
       "{}",
       {{"Channel", "\"beta\""}},
       {asset("2.0.0")},
       "{\n  \"Assets\": [\n" + added_json + "\n  ],\n  \"Channel\": \"beta\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The editor's contract covers only text the reader accepts, so a failure here points at the
    // table rather than at edit_feed_text.
    ASSERT_TRUE(read_feed(c.text)) << c.text;
    auto edited = edit_feed_text(c.text, c.members, c.added);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(*edited, c.expected);
  }
  // A top level that is not an object fails, and so does adding assets when "Assets" is not an
  // array.
  EXPECT_FALSE(edit_feed_text("[1]", {{"Serial", "1"}}, {}));
  EXPECT_FALSE(edit_feed_text("{\"Assets\": 5}", {}, {asset("1.0.0")}));
}

TEST(EditFeedText, ReadsTheStringMemberTheReaderWouldTake) {
  const std::string text =
      "{\"Channel\": \"a\", \"channel\": \"b\\u00e9\", \"PackageId\": 5, \"Assets\": []}";
  auto channel = feed_string_member(text, "channel");
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(*channel, "b\xC3\xA9");  // "channel" is after "Channel" in byte order
  // A member that is present but not a string is an error, not nullopt.
  EXPECT_FALSE(feed_string_member(text, "packageid"));
  // An absent member is a success holding nullopt, which callers can tell apart from an error.
  auto missing = feed_string_member(text, "expires");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Feed readers that know nothing of the members that bind a feed to its
// application and channel read such a feed as before.
TEST(EditFeedText, TheEngineReaderIgnoresPackageIdAndChannel) {
  QuaystepAssetFeed feed;
  feed.Assets = {asset("1.0.0"), asset("1.1.0")};
  const std::string plain = feed_to_json(feed);
  auto bound = edit_feed_text(plain, {{kFeedPackageIdMember, "\"App\""},
                                      {kFeedChannelMember, "\"stable\""}}, {});
  ASSERT_TRUE(bound) << bound.error();
  // Without this check, an edit that changed nothing would pass the record comparison below.
  ASSERT_NE(*bound, plain);
  Result<QuaystepAssetFeed> read = read_feed(*bound);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, feed);
}

}  // namespace
}  // namespace quaystep::tool
