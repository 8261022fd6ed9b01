/*
 * Tests the inspect code in layers. feed_warnings and feed_errors run on feeds built in memory,
 * and inspect_file runs on packages and feeds written to a temporary directory. The whole command
 * runs through run_tool to check its exit status and printed text. Each warning case spoils the
 * second asset of an otherwise clean two-asset feed, so exactly one warning is expected per case.
 */
#include "tools/quaystep/contents.h"

#include <gtest/gtest.h>

#include "testing/package_builder.h"
#include "tools/quaystep/feed_json.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
using test::TempDir;
using test::write_text;

// Builds an asset that draws no warnings. It has a plain file name made from the version and type,
// an uppercase 40-digit SHA1 and a lowercase 64-digit SHA256 (so both cases of hex pass), and a
// non-zero size.
QuaystepAsset good_asset(const std::string& version, const std::string& type = "Full") {
  QuaystepAsset a;
  a.PackageId = "App";
  a.Version = version;
  a.Type = type;
  // The damage cases never update the file name, so every expected label below still names the
  // original file.
  a.FileName = "App-" + version + "-" + (type == "Full" ? "full" : "delta") + ".nupkg";
  a.SHA1 = std::string(40, 'A');
  a.SHA256 = std::string(64, 'b');
  a.Size = 10;
  return a;
}

TEST(FeedWarnings, CleanFeedHasNone) {
  QuaystepAssetFeed feed{{good_asset("1.0.0"), good_asset("1.1.0"), good_asset("1.1.0", "Delta")}};
  EXPECT_EQ(feed_warnings(feed), std::vector<std::string>{});
}

TEST(FeedWarnings, EachProblemIsNamed) {
  struct Case {
    const char* name;
    void (*damage)(QuaystepAsset&);
    std::string warning;  // for the damaged second asset
  };
  // The duplicate case writes its type as "FULL" to show that the check ignores case and that the
  // message still says "Full".
  const Case cases[] = {
      {"no digests", [](QuaystepAsset& a) { a.SHA1.clear(); a.SHA256.clear(); },
       "asset 2 (\"App-1.1.0-full.nupkg\"): no SHA1 and no SHA256; its download can never verify"},
      {"SHA1 only", [](QuaystepAsset& a) { a.SHA256.clear(); },
       "asset 2 (\"App-1.1.0-full.nupkg\"): no SHA256; only SHA1 will be checked"},
      {"short SHA256", [](QuaystepAsset& a) { a.SHA256 = "abc"; },
       "asset 2 (\"App-1.1.0-full.nupkg\"): SHA256 is not 64 hexadecimal digits"},
      {"bad SHA1", [](QuaystepAsset& a) { a.SHA1 = std::string(40, 'z'); },
       "asset 2 (\"App-1.1.0-full.nupkg\"): SHA1 is not 40 hexadecimal digits"},
      {"version with v", [](QuaystepAsset& a) { a.Version = "v1.1.0"; },
       "asset 2 (\"App-1.1.0-full.nupkg\"): version \"v1.1.0\" does not parse"},
      {"path in file name", [](QuaystepAsset& a) { a.FileName = "../x.nupkg"; },
       "asset 2 (\"../x.nupkg\"): file name is not a plain file name"},
      {"empty file name", [](QuaystepAsset& a) { a.FileName.clear(); },
       "asset 2 (\"\"): file name is not a plain file name"},
      {"duplicate version", [](QuaystepAsset& a) { a.Version = "1.0.0"; a.Type = "FULL"; },
       "asset 2 (\"App-1.1.0-full.nupkg\"): duplicate version 1.0.0 (Full, as asset 1)"},
      {"unknown type", [](QuaystepAsset& a) { a.Type = "Patch"; },
       "asset 2 (\"App-1.1.0-full.nupkg\"): type \"Patch\" is neither Full nor Delta"},
      {"zero size", [](QuaystepAsset& a) { a.Size = 0; },
       "asset 2 (\"App-1.1.0-full.nupkg\"): Size is 0"},
  };
  // Each case starts from a fresh feed, so one case's damage cannot carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuaystepAssetFeed feed{{good_asset("1.0.0"), good_asset("1.1.0")}};
    c.damage(feed.Assets[1]);
    const std::vector<std::string> warnings = feed_warnings(feed);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // Prefix matching admits messages that continue, such as the version case, whose text goes on
    // with the parser's reason.
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
  }
}

// A Full and a Delta may share 1.1.0. "1.1.0+build" also stays distinct from "1.1.0", since
// duplicates are keyed on the version as printed after parsing.
TEST(FeedWarnings, SameVersionAsFullAndDeltaIsNoDuplicate) {
  QuaystepAssetFeed feed{{good_asset("1.1.0"), good_asset("1.1.0", "Delta"),
                          good_asset("1.1.0+build", "Full")}};
  EXPECT_EQ(feed_warnings(feed), std::vector<std::string>{});
}

// What every client gets wrong: a feed of several applications (a check
// would offer one's package to the other) and one too long to be read.
TEST(FeedErrors, SeveralIdsOrMoreThanClientsReadAreErrors) {
  // Changes only the id, so each asset is otherwise clean.
  auto of = [](std::string id, std::string version) {
    QuaystepAsset a = good_asset(version);
    a.PackageId = std::move(id);
    return a;
  };
  const std::string mixed =
      "asset 2 (\"App-1.1.0-full.nupkg\"): package id \"Other\" is not \"App\" "
      "(asset 1 (\"App-1.0.0-full.nupkg\")); clients of one would be offered the other's packages";
  struct Case {
    const char* name;
    QuaystepAssetFeed feed;
    std::uint64_t bytes;
    std::vector<std::string> errors;
  };
  // The two limit cases pin the boundary: 10,485,760 bytes passes and one byte more is an error.
  // The case-differing ids show that the id comparison is exact.
  const Case cases[] = {
      {"one id", {{of("App", "1.0.0"), of("App", "1.1.0")}}, 1000, {}},
      {"empty feed", {}, 20, {}},
      {"two ids", {{of("App", "1.0.0"), of("Other", "1.1.0")}}, 1000, {mixed}},
      {"ids differing in case", {{of("App", "1.0.0"), of("app", "1.1.0")}}, 1000,
       {"asset 2 (\"App-1.1.0-full.nupkg\"): package id \"app\" is not \"App\" "
        "(asset 1 (\"App-1.0.0-full.nupkg\")); clients of one would be offered the other's "
        "packages"}},
      {"at the limit", {{of("App", "1.0.0")}}, 10'485'760, {}},
      {"one byte past the limit", {{of("App", "1.0.0")}}, 10'485'761,
       {"the feed is 10485761 bytes, more than the 10485760 bytes clients accept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_errors(c.feed, c.bytes), c.errors);
  }
}

TEST(InspectFile, PackageShowsManifestAndEntries) {
  TempDir dir;
  testing::ManifestFields fields;
  fields.id = "App";
  fields.version = "1.2.0";
  fields.channel = "beta";
  write_text(dir / "App-1.2.0-full.nupkg",
             testing::full_package(fields, {{"lib/app/run", "x"}}));
  auto report = inspect_file(dir / "App-1.2.0-full.nupkg");
  ASSERT_TRUE(report) << report.error();
  // PrintToString quotes each line and escapes its quotes, hence the backslashes in the searched
  // text. The entry "x" is one byte, so its line reads "1 bytes".
  const std::string text = ::testing::PrintToString(report->lines);
  EXPECT_NE(text.find("id: \\\"App\\\""), std::string::npos) << text;
  EXPECT_NE(text.find("version: \\\"1.2.0\\\""), std::string::npos) << text;
  EXPECT_NE(text.find("channel: \\\"beta\\\""), std::string::npos) << text;
  EXPECT_NE(text.find("\\\"lib/app/run\\\"  1 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("SHA256: "), std::string::npos) << text;
  EXPECT_TRUE(report->warnings.empty());
}

TEST(InspectFile, PackageWithABadCrcIsDamaged) {
  TempDir dir;
  testing::ManifestFields fields;
  fields.id = "App";
  fields.version = "1.2.0";
  // The entry is stored uncompressed, so its data bytes sit in the archive as written. The sound
  // copy is saved before those bytes are changed in place.
  std::string bytes = testing::PackageBuilder()
                          .add_manifest(fields)
                          .add_entry("lib/app/run", std::string(4096, 'x'),
                                     testing::Compression::Stored)
                          .build();
  write_text(dir / "sound.nupkg", bytes);
  ASSERT_TRUE(testing::corrupt_entry_data(bytes, "lib/app/run"));
  write_text(dir / "damaged.nupkg", bytes);

  auto sound = inspect_file(dir / "sound.nupkg");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_TRUE(sound->damage.empty()) << ::testing::PrintToString(sound->damage);
  auto damaged = inspect_file(dir / "damaged.nupkg");
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_EQ(damaged->damage, std::vector<std::string>{"entry \"lib/app/run\": CRC error"});
  // On damage the command exits with 1 and prints the damaged line.
  auto [status, out] = test::run_tool("inspect " + (dir / "damaged.nupkg").string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("damaged: entry \"lib/app/run\": CRC error"), std::string::npos) << out;
}

TEST(InspectFile, FeedListsAssetsAndWarnsAndBadFilesFail) {
  TempDir dir;
  // "1.0" is expected to fail version parsing. No signature file is written beside the feed, and
  // the test still expects exactly that one warning.
  QuaystepAssetFeed feed{{good_asset("1.0.0"), good_asset("1.0")}};
  write_text(dir / "releases.stable.json", feed_to_json(feed));
  auto report = inspect_file(dir / "releases.stable.json");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->lines.front(), "feed " + (dir / "releases.stable.json").string() + ": 2 assets");
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_NE(report->warnings[0].find("does not parse"), std::string::npos);

  // "[1]" is JSON but not a feed object. "PK not really" looks like a ZIP, so it fails in the
  // package reader with the path in front. A missing file fails when it is read.
  write_text(dir / "bad.json", "[1]");
  auto bad = inspect_file(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Json error"), std::string::npos) << bad.error();
  write_text(dir / "bad.nupkg", "PK not really");
  auto not_zip = inspect_file(dir / "bad.nupkg");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with((dir / "bad.nupkg").string() + ": Zip error"))
      << not_zip.error();
  EXPECT_FALSE(inspect_file(dir / "missing"));
}

TEST(InspectCommand, FeedOfTwoApplicationsIsAnError) {
  TempDir dir;
  QuaystepAsset other = good_asset("1.1.0");
  other.PackageId = "Other";
  write_text(dir / "releases.stable.json", feed_to_json({{good_asset("1.0.0"), other}}));
  // A feed of two ids makes the command fail with status 1 while still printing the error line.
  auto [status, out] = test::run_tool("inspect " + (dir / "releases.stable.json").string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("error: asset 2 (\"App-1.1.0-full.nupkg\"): package id \"Other\""),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace quaystep::tool
