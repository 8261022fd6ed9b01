/*
 * Tests verify_releases and the verify command on real folders written into temporary directories.
 * `package` builds a small package, and asset_for writes it to disk and returns the matching feed
 * asset, so each test starts from a sound release and then damages the file, the feed or the
 * folder. The table test applies each kind of damage to the second of two releases and checks the
 * exact failures, in order. The other tests cover several feeds in one folder, errors that belong
 * to the feed as a whole, and the exit statuses of the built tool run through run_tool.
 */
#include "tools/quaystep/verify.h"

#include <gtest/gtest.h>

#include "base/misc.h"
#include "project_version.h"
#include "testing/package_builder.h"
#include "tools/quaystep/feed_json.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::run_tool;
using test::TempDir;
using test::write_text;

// A package whose payload entry is stored, so that a flipped byte is a bad
// CRC rather than a broken deflate stream.
std::string package(const std::string& id, const std::string& version) {
  testing::ManifestFields fields;
  fields.id = id;
  fields.version = version;
  return testing::PackageBuilder()
      .add_manifest(fields)
      .add_entry("lib/app/run", std::string(4096, 'x'), testing::Compression::Stored)
      .build();
}

// The feed asset for `bytes` written at dir/name, digests and size taken
// from the file as it is.
QuaystepAsset asset_for(const fs::path& dir, const std::string& name, const std::string& version,
                        std::string_view bytes) {
  // The file is written first, so the size and digests describe the bytes actually on disk.
  write_text(dir / name, bytes);
  QuaystepAsset a;
  a.PackageId = "App";
  a.Version = version;
  a.Type = "Full";
  a.FileName = name;
  a.Size = bytes.size();
  auto digests = calculate_sha1_sha256(dir / name);
  EXPECT_TRUE(digests);
  // If hashing fails, the test is marked failed but the asset is still returned, with empty
  // digests.
  if (digests) std::tie(a.SHA1, a.SHA256) = *digests;
  return a;
}

// Two releases, the second damaged by the case; the first must stay "ok".
TEST(VerifyReleases, NamesEachWayAPublishedPackageCanBeWrong) {
  struct Case {
    const char* name;
    // Changes the second release after (or instead of) publishing it.
    void (*damage)(const fs::path& dir, QuaystepAsset& asset);
    std::vector<std::string> failures;  // each the start of a failure after the label
  };
  const Case cases[] = {
      {"sound", [](const fs::path&, QuaystepAsset&) {}, {}},
      {"missing", [](const fs::path& dir, QuaystepAsset& a) { fs::remove(dir / a.FileName); },
       {"file is missing: "}},
      {"truncated",
       [](const fs::path& dir, QuaystepAsset& a) {
         // Halving the file cuts off the ZIP's central directory at its end. The checks continue
         // after the size mismatch, so all four failures appear.
         fs::resize_file(dir / a.FileName, a.Size / 2);
       },
       {"size is " , "SHA1 is ", "SHA256 is ", "damaged: not a readable ZIP archive"}},
      {"altered after publishing",
       [](const fs::path& dir, QuaystepAsset& a) {
         std::string bytes = package("App", "1.1.0");
         testing::corrupt_entry_data(bytes, "lib/app/run");
         // The feed keeps the digests of the original bytes, so both digests mismatch as well as
         // the CRC.
         write_text(dir / a.FileName, bytes);
       },
       {"SHA1 is ", "SHA256 is ", "damaged: entry \"lib/app/run\": CRC error"}},
      {"published with a bad CRC",
       [](const fs::path& dir, QuaystepAsset& a) {
         std::string bytes = package("App", "1.1.0");
         testing::corrupt_entry_data(bytes, "lib/app/run");
         // asset_for takes the digests from the corrupted bytes, so only the ZIP check can catch
         // this case.
         a = asset_for(dir, a.FileName, a.Version, bytes);
       },
       {"damaged: entry \"lib/app/run\": CRC error"}},
      {"another application's package",
       [](const fs::path& dir, QuaystepAsset& a) {
         a = asset_for(dir, a.FileName, a.Version, package("Other", "1.1.0"));
       },
       {"manifest id \"Other\" is not the feed's PackageId \"App\""}},
      {"another version's package",
       [](const fs::path& dir, QuaystepAsset& a) {
         a = asset_for(dir, a.FileName, a.Version, package("App", "1.1.1"));
       },
       {"manifest version 1.1.1 is not the feed's Version 1.1.0"}},
      {"a package without a manifest",
       [](const fs::path& dir, QuaystepAsset& a) {
         a = asset_for(dir, a.FileName, a.Version,
                       testing::PackageBuilder().add_entry("lib/app/run", "x").build());
       },
       {"manifest: This update package is invalid: No .nuspec manifest found"}},
      {"not a package",
       [](const fs::path& dir, QuaystepAsset& a) {
         // The bytes start with the ZIP signature letters but hold no archive, so only the damage
         // line appears and the manifest is never read.
         a = asset_for(dir, a.FileName, a.Version, "PK but nothing more");
       },
       {"damaged: not a readable ZIP archive"}},
      {"a path for a file name",
       [](const fs::path&, QuaystepAsset& a) { a.FileName = "../App-1.1.0-full.nupkg"; },
       {"file name is not a plain file name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first release is sound in every case; only asset 2 is damaged.
    QuaystepAssetFeed feed{{asset_for(dir.path(), "App-1.0.0-full.nupkg", "1.0.0",
                                      package("App", "1.0.0")),
                            asset_for(dir.path(), "App-1.1.0-full.nupkg", "1.1.0",
                                      package("App", "1.1.0"))}};
    // Damage is applied after the packages are written but before the feed is, so any change to
    // the asset reaches the feed JSON.
    c.damage(dir.path(), feed.Assets[1]);
    write_text(dir / "releases.stable.json", feed_to_json(feed));

    auto report = verify_releases(dir.path());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->assets, 2u);
    ASSERT_EQ(report->lines.size(), 2u);
    EXPECT_TRUE(report->lines[0].starts_with("ok      releases.stable.json asset 1"))
        << report->lines[0];
    EXPECT_EQ(report->lines[1].starts_with("FAILED  "), !c.failures.empty()) << report->lines[1];
    // The failures must match in number and in order, each starting with its expected text after
    // the label.
    ASSERT_EQ(report->failures.size(), c.failures.size())
        << ::testing::PrintToString(report->failures);
    const std::string label =
        "releases.stable.json asset 2 (\"" + feed.Assets[1].FileName + "\"): ";
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_TRUE(report->failures[i].starts_with(label + c.failures[i])) << report->failures[i];
    }
  }
}

TEST(VerifyReleases, ChecksEveryFeedAndCarriesTheirWarnings) {
  TempDir dir;
  QuaystepAsset stable =
      asset_for(dir.path(), "App-1.0.0-full.nupkg", "1.0.0", package("App", "1.0.0"));
  QuaystepAsset beta =
      asset_for(dir.path(), "App-2.0.0-full.nupkg", "2.0.0", package("App", "2.0.0"));
  // A missing SHA256 is only a warning, because SHA1 is still checked.
  beta.SHA256.clear();
  write_text(dir / "releases.stable.json", feed_to_json({{stable}}));
  write_text(dir / "releases.beta.json", feed_to_json({{beta}}));
  // This hidden temporary file must be ignored, which is why the feed count stays at two.
  write_text(dir / ".releases.stable.json.tmp-1", "half written");
  auto report = verify_releases(dir.path());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->feeds, 2u);
  EXPECT_TRUE(report->failures.empty()) << ::testing::PrintToString(report->failures);
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_EQ(report->warnings[0],
            "releases.beta.json asset 1 (\"App-2.0.0-full.nupkg\"): no SHA256; only SHA1 will "
            "be checked");

  // The unparsable feed adds exactly one failure, while the two sound feeds still pass.
  write_text(dir / "releases.broken.json", "{");
  report = verify_releases(dir.path());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_TRUE(report->failures[0].starts_with("releases.broken.json: Json error")) << report->failures[0];

  TempDir empty;
  auto none = verify_releases(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no feed (releases.CHANNEL.json) in " + empty.path().string());
}

// Sound packages, but a feed no client can use.
TEST(VerifyReleases, FeedOfTwoApplicationsOrPastTheClientLimitFails) {
  TempDir dir;
  QuaystepAsset app = asset_for(dir.path(), "App-1.0.0-full.nupkg", "1.0.0", package("App", "1.0.0"));
  QuaystepAsset other =
      asset_for(dir.path(), "Other-1.0.0-full.nupkg", "1.0.0", package("Other", "1.0.0"));
  // The PackageId is made to match the package, so every asset check passes and only the
  // one-application rule of the feed fails.
  other.PackageId = "Other";
  write_text(dir / "releases.stable.json", feed_to_json({{app, other}}));
  auto report = verify_releases(dir.path());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->failures.size(), 1u) << ::testing::PrintToString(report->failures);
  EXPECT_TRUE(report->failures[0].starts_with(
      "releases.stable.json: asset 2 (\"Other-1.0.0-full.nupkg\"): package id \"Other\" is not "
      "\"App\""))
      << report->failures[0];

  // Notes of exactly 10 MiB alone push the JSON past 10485760 bytes, so the size failure is
  // certain.
  app.NotesMarkdown.assign(10 * 1024 * 1024, 'n');
  write_text(dir / "releases.stable.json", feed_to_json({{app}}));
  report = verify_releases(dir.path());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->failures.size(), 1u) << ::testing::PrintToString(report->failures);
  EXPECT_TRUE(report->failures[0].starts_with("releases.stable.json: the feed is "))
      << report->failures[0];
  EXPECT_TRUE(report->failures[0].ends_with(", more than the 10485760 bytes clients accept"))
      << report->failures[0];
}

TEST(VerifyCommand, ExitStatusSaysFailedWarnedOrVerified) {
  TempDir dir;
  QuaystepAsset a = asset_for(dir.path(), "App-1.0.0-full.nupkg", "1.0.0", package("App", "1.0.0"));
  write_text(dir / "releases.stable.json", feed_to_json({{a}}));
  auto [status, out] = run_tool("verify " + dir.path().string());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("1 assets in 1 feeds: 0 errors, 0 warnings"), std::string::npos) << out;

  // Clearing SHA256 leaves only a warning, which gives status 3.
  a.SHA256.clear();
  write_text(dir / "releases.stable.json", feed_to_json({{a}}));
  std::tie(status, out) = run_tool("verify " + dir.path().string());
  EXPECT_EQ(status, 3) << out;

  // A size one byte off is an error, and status 1 wins over the remaining warning.
  a.Size += 1;
  write_text(dir / "releases.stable.json", feed_to_json({{a}}));
  std::tie(status, out) = run_tool("verify " + dir.path().string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("error: releases.stable.json asset 1 (\"App-1.0.0-full.nupkg\"): size is"),
            std::string::npos) << out;

  // With no releases folder the command line is bad, which gives status 2.
  std::tie(status, out) = run_tool("verify");
  EXPECT_EQ(status, 2) << out;
}

TEST(VersionOption, NamesTheProgramAndTheProjectVersion) {
  auto [status, out] = run_tool("--version");
  EXPECT_EQ(status, 0);
  // The output must be exactly one line: the program name and the project version.
  EXPECT_EQ(out, std::string("quaystep ") + LUMIVALE_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace quaystep::tool
