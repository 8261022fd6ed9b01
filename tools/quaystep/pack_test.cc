#include "tools/quaystep/pack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <set>

#include "engine/bundle.h"
#include "engine/feed.h"
#include "engine/misc.h"
#include "release/patch.h"
#include "testing/child_process.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/contents.h"
#include "tools/quaystep/sign.h"
#include "tools/quaystep/test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::incompressible_bytes;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_text;

std::set<std::string> folder_listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::set<std::string> entry_names(const fs::path& package) {
  std::set<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.insert(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(archive);
  return names;
}

std::string entry_bytes(const fs::path& package, const std::string& name) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  zip_stat_t st;
  std::string bytes;
  if (archive != nullptr && zip_stat(archive, name.c_str(), 0, &st) == 0) {
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    bytes.resize(st.size);
    zip_fread(file, bytes.data(), st.size);
    zip_fclose(file);
  }
  if (archive != nullptr) zip_discard(archive);
  return bytes;
}

mode_t entry_mode(const fs::path& package, const std::string& name) {
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  const zip_int64_t index = archive != nullptr ? zip_name_locate(archive, name.c_str(), 0) : -1;
  if (index >= 0) {
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, &system,
                                     &attributes);
  }
  if (archive != nullptr) zip_discard(archive);
  return system == ZIP_OPSYS_UNIX ? static_cast<mode_t>((attributes >> 16) & 07777) : 0;
}

class PackTest : public ::testing::Test {
 protected:
  PackOptions options(const std::string& version) {
    PackOptions o;
    o.id = "App";
    o.version = version;
    o.channel = "stable";
    o.app_dir = dir_ / "app";
    o.releases_dir = dir_ / "releases";
    o.show_progress = false;
    return o;
  }
  void SetUp() override {
    write_text(dir_ / "app" / "app-binary", "binary 1.0");
    fs::permissions(dir_ / "app" / "app-binary", fs::perms::owner_all | fs::perms::group_read);
    write_text(dir_ / "app" / "data" / "readme.txt", "hello");
    // Most of the package stays the same from release to release, so that a
    // delta is much smaller than the full package.
    write_text(dir_ / "app" / "data" / "assets.bin", incompressible_bytes(64 * 1024, 1));
    fs::create_directories(dir_ / "releases");
  }
  fs::path feed_path() const { return dir_ / "releases" / "releases.stable.json"; }
  QuaystepAssetFeed feed() const {
    Result<QuaystepAssetFeed> f = read_feed(read_file(feed_path()));
    EXPECT_TRUE(f);
    return f ? *f : QuaystepAssetFeed{};
  }
  // Every asset's file exists with the recorded size and digests.
  void expect_assets_match_files() const {
    for (const QuaystepAsset& a : feed().Assets) {
      SCOPED_TRACE(a.FileName);
      const fs::path file = dir_ / "releases" / a.FileName;
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(fs::file_size(file), a.Size);
      auto digests = calculate_sha1_sha256(file);
      ASSERT_TRUE(digests);
      EXPECT_EQ(digests->first, a.SHA1);
      EXPECT_EQ(digests->second, a.SHA256);
    }
  }
  TempDir dir_;
};

TEST_F(PackTest, FirstReleaseIsOneFullPackageWithManifestAndPayload) {
  write_text(dir_ / "notes.md", "## First *release*\nwith <tags>\n\nSecond paragraph");
  PackOptions o = options("1.0.0");
  o.notes_file = dir_ / "notes.md";
  auto result = pack_release(o);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->delta);
  EXPECT_EQ(result->file_count, 3u);

  const QuaystepAssetFeed f = feed();
  ASSERT_EQ(f.Assets.size(), 1u);
  const QuaystepAsset& full = f.Assets[0];
  EXPECT_EQ(full.PackageId, "App");
  EXPECT_EQ(full.Version, "1.0.0");
  EXPECT_EQ(full.Type, "Full");
  EXPECT_EQ(full.FileName, "App-1.0.0-full.nupkg");
  EXPECT_EQ(full.NotesMarkdown, "## First *release*\nwith <tags>\n\nSecond paragraph");
  EXPECT_EQ(full.NotesHtml,
            "<h2>First <em>release</em></h2>\n<p>with <!-- raw HTML omitted --></p>\n"
            "<p>Second paragraph</p>\n");
  expect_assets_match_files();

  const fs::path package = dir_ / "releases" / full.FileName;
  EXPECT_EQ(entry_names(package),
            (std::set<std::string>{"App.nuspec", "lib/app/app-binary", "lib/app/data/assets.bin",
                                   "lib/app/data/readme.txt"}));
  EXPECT_EQ(entry_bytes(package, "lib/app/data/readme.txt"), "hello");
  // The updater installs with the recorded mode: the program stays executable.
  EXPECT_EQ(entry_mode(package, "lib/app/app-binary"), 0755u);
  EXPECT_EQ(entry_mode(package, "lib/app/data/readme.txt"), 0644u);
  Result<BundleZip> bundle = load_bundle_from_file(package);
  ASSERT_TRUE(bundle);
  Result<Manifest> manifest = bundle->read_manifest();
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->id, "App");
  EXPECT_EQ(to_string(manifest->version), "1.0.0");
  EXPECT_EQ(manifest->channel, "stable");
  EXPECT_EQ(manifest->releaseNotes, full.NotesMarkdown);
  EXPECT_EQ(manifest->releaseNotesHtml, full.NotesHtml);

  // Only the package, the feed and the lock file: no temporary file is left.
  EXPECT_EQ(folder_listing(dir_ / "releases"),
            (std::set<std::string>{".quaystep.lock", "App-1.0.0-full.nupkg",
                                   "releases.stable.json"}));
}

TEST_F(PackTest, LaterReleaseGetsDeltaFromNewestOlderFullThatRebuildsItExactly) {
  ASSERT_TRUE(pack_release(options("1.0.0")));
  write_text(dir_ / "app" / "app-binary", "binary 1.1");
  ASSERT_TRUE(pack_release(options("1.1.0")));
  write_text(dir_ / "app" / "app-binary", "binary 2.0");
  write_text(dir_ / "notes.md", "Faster *start*");
  PackOptions o = options("2.0.0");
  o.notes_file = dir_ / "notes.md";
  auto result = pack_release(o);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->delta);
  EXPECT_EQ(result->delta_base_version, "1.1.0");

  const QuaystepAssetFeed f = feed();
  ASSERT_EQ(f.Assets.size(), 5u);
  std::vector<std::string> listed;
  for (const QuaystepAsset& a : f.Assets) listed.push_back(a.Version + " " + a.Type);
  EXPECT_EQ(listed, (std::vector<std::string>{"1.0.0 Full", "1.1.0 Full", "1.1.0 Delta",
                                              "2.0.0 Full", "2.0.0 Delta"}));
  EXPECT_EQ(f.Assets[4].FileName, "App-2.0.0-delta.nupkg");
  expect_assets_match_files();
  // Notes once per release: an update check reads the full release's.
  EXPECT_EQ(f.Assets[3].NotesMarkdown, "Faster *start*");
  EXPECT_EQ(f.Assets[3].NotesHtml, "<p>Faster <em>start</em></p>\n");
  EXPECT_EQ(f.Assets[4].NotesMarkdown, "");
  EXPECT_EQ(f.Assets[4].NotesHtml, "");

  // The updater's "patch" rebuilds the full package byte for byte.
  const fs::path delta_package = dir_ / "releases" / "App-2.0.0-delta.nupkg";
  EXPECT_TRUE(entry_names(delta_package).contains("App.nuspec"));
  const fs::path deltas[] = {delta_package};
  auto rebuilt = release::patch_package(dir_ / "releases" / "App-1.1.0-full.nupkg", deltas,
                                        dir_ / "rebuilt.nupkg");
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(read_file(dir_ / "rebuilt.nupkg"), read_file(dir_ / "releases" / "App-2.0.0-full.nupkg"));
}

// The payload convention for AppImage installs: the file alone, stored,
// executable, under lib/app/ with the ".AppImage" suffix.
TEST_F(PackTest, AppImageIsPackedStoredAndItsDeltaPatchesTheImage) {
  std::string image(200'000, 'i');
  for (std::size_t i = 0; i < image.size(); i += 13) image[i] = static_cast<char>(i % 251);
  write_text(dir_ / "App-x86_64", image);
  PackOptions o = options("1.0.0");
  o.appimage = dir_ / "App-x86_64";
  auto first = pack_release(o);
  ASSERT_TRUE(first) << first.error();
  const fs::path full1 = dir_ / "releases" / "App-1.0.0-full.nupkg";
  EXPECT_EQ(entry_names(full1),
            (std::set<std::string>{"App.nuspec", "lib/app/App-x86_64.AppImage"}));
  EXPECT_EQ(entry_bytes(full1, "lib/app/App-x86_64.AppImage"), image);
  EXPECT_EQ(entry_mode(full1, "lib/app/App-x86_64.AppImage"), 0755u);
  int error = 0;
  zip_t* archive = zip_open(full1.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "lib/app/App-x86_64.AppImage", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  zip_discard(archive);

  write_text(dir_ / "App-x86_64.AppImage", image.replace(5000, 11, "version two"));
  o = options("2.0.0");
  o.appimage = dir_ / "App-x86_64.AppImage";
  auto second = pack_release(o);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->delta);
  EXPECT_LT(second->delta->Size, 2'000u);  // a patch of the image, not the image
  const fs::path deltas[] = {dir_ / "releases" / "App-2.0.0-delta.nupkg"};
  ASSERT_TRUE(release::patch_package(full1, deltas, dir_ / "rebuilt.nupkg"));
  EXPECT_EQ(read_file(dir_ / "rebuilt.nupkg"), read_file(dir_ / "releases" / "App-2.0.0-full.nupkg"));
  expect_assets_match_files();
}

TEST_F(PackTest, CommandLineNeedsExactlyOneOfFolderAndAppImage) {
  const std::vector<std::string> common = {"--id", "App", "--version", "1.0.0", "--channel",
                                           "stable", "--out", (dir_ / "releases").string()};
  std::vector<std::string> both = common, neither = common;
  for (const char* a : {"--dir", "app", "--appimage", "App.AppImage"}) both.emplace_back(a);
  EXPECT_EQ(run_pack(both), kExitUsage);
  EXPECT_EQ(run_pack(neither), kExitUsage);
  EXPECT_FALSE(fs::exists(feed_path()));
}

// The base is the full release just below in version order, whatever the
// order of packing.
TEST_F(PackTest, DeltaBaseIsThePreviousVersionInVersionOrder) {
  struct Case {
    std::vector<std::string> packed;  // in this order, before `version`
    std::string version;
    std::string base;
  };
  const Case cases[] = {
      {{"1.0.0", "3.0.0"}, "2.0.0", "1.0.0"},
      {{"1.0.0", "1.1.0", "1.2.0"}, "1.1.1", "1.1.0"},  // a hotfix after the next release
      {{"1.2.0-rc.1", "1.10.0", "1.9.0"}, "1.2.0", "1.2.0-rc.1"},
      {{"2.0.0", "1.0.0-beta"}, "1.0.0", "1.0.0-beta"},
      {{"1.0.0+1", "1.0.0"}, "1.0.0+2", "1.0.0+1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.version);
    auto in_own_folder = [&](const std::string& version) {
      PackOptions o = options(version);
      o.releases_dir = dir_ / ("releases-" + std::to_string(i));
      fs::create_directories(o.releases_dir);
      return o;
    };
    for (const std::string& version : c.packed) ASSERT_TRUE(pack_release(in_own_folder(version)));
    auto result = pack_release(in_own_folder(c.version));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->delta) << result->no_delta_reason;
    EXPECT_EQ(result->delta_base_version, c.base);
  }
}

// A client would download more than the full package and still have to
// rebuild it: such a delta is left out, and pack says why.
TEST_F(PackTest, DeltaNotSmallerThanTheFullPackageIsNotPublished) {
  const std::string pack = "pack --id App --channel stable --dir " + (dir_ / "app").string() +
                           " --out " + (dir_ / "releases").string() + " --version ";
  auto [status, out] = run_tool(pack + "1.0.0");
  ASSERT_EQ(status, 0) << out;
  write_text(dir_ / "app" / "data" / "assets.bin", incompressible_bytes(64 * 1024, 2));
  std::tie(status, out) = run_tool(pack + "2.0.0");
  ASSERT_EQ(status, 0) << out;
  const std::string full_size = std::to_string(fs::file_size(dir_ / "releases" / "App-2.0.0-full.nupkg"));
  EXPECT_NE(out.find("  delta  none (from 1.0.0: the delta would be "), std::string::npos) << out;
  EXPECT_NE(out.find(" bytes, not smaller than the full package's " + full_size + ")\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(folder_listing(dir_ / "releases"),
            (std::set<std::string>{".quaystep.lock", "App-1.0.0-full.nupkg",
                                   "App-2.0.0-full.nupkg", "releases.stable.json"}));
  ASSERT_EQ(feed().Assets.size(), 2u);
  EXPECT_EQ(feed().Assets[1].Type, "Full");
  expect_assets_match_files();
}

// Packs and signs into one folder at once, in separate processes: each
// waits for the folder's lock, so every release and every signing is kept.
TEST_F(PackTest, ConcurrentPacksAndSigningsLoseNothing) {
  const fs::path key = dir_ / "key";
  ASSERT_TRUE(generate_key_files(key));
  const fs::path releases = dir_ / "releases";
  auto pack_args = [&](const std::string& version) {
    return std::vector<std::string>{"pack", "--id", "App", "--version", version, "--channel",
                                    "stable", "--dir", (dir_ / "app").string(), "--out",
                                    releases.string(), "--sign", key.string()};
  };
  const std::vector<std::string> sign_args{"sign", releases.string(), "--channel", "stable",
                                           "--key", key.string()};
  auto [status, out] = run_tool("pack --id App --version 0.1.0 --channel stable --dir " +
                                (dir_ / "app").string() + " --out " + releases.string() +
                                " --sign " + key.string());
  ASSERT_EQ(status, 0) << out;

  constexpr int kRounds = 5;
  std::set<std::string> expected{"0.1.0"};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "1." + std::to_string(round) + ".0", b = "2." + std::to_string(round) + ".0";
    expected.insert({a, b});
    const pid_t children[] = {testing::start_child(QUAYSTEP_TOOL_PATH, pack_args(a)),
                              testing::start_child(QUAYSTEP_TOOL_PATH, pack_args(b)),
                              testing::start_child(QUAYSTEP_TOOL_PATH, sign_args)};
    for (const pid_t child : children) {
      ASSERT_GT(child, 0);
      EXPECT_EQ(testing::wait_child(child, std::chrono::seconds(60)), 0);
    }
  }
  std::set<std::string> listed;
  for (const QuaystepAsset& asset : feed().Assets) {
    if (asset.Type == "Full") listed.insert(asset.Version);
  }
  EXPECT_EQ(listed, expected);
  expect_assets_match_files();
  // Every signing counted, and the signature is the one of the feed as it is.
  auto serial = feed_serial(feed_path());
  ASSERT_TRUE(serial) << serial.error();
  EXPECT_EQ(*serial, 1u + 3 * kRounds);
  auto keys = parse_public_keys(read_file(key.string() + ".pub"));
  ASSERT_TRUE(keys) << keys.error();
  const SignatureReport report = describe_signature(
      read_file(feed_path()), read_file(feed_path().string() + ".sig"), *keys);
  EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);
}

TEST_F(PackTest, RefusalsLeaveTheFeedAndFolderUntouched) {
  ASSERT_TRUE(pack_release(options("1.0.0")));
  const std::string feed_before = read_file(feed_path());
  const std::set<std::string> files_before = folder_listing(dir_ / "releases");
  struct Case {
    std::string name;
    PackOptions options;
    std::string message_part;
    bool link_in_app = false;  // a link to a file outside the app folder
  };
  PackOptions bad_id = options("2.0.0");
  bad_id.id = "../App";
  PackOptions bad_channel = options("2.0.0");
  bad_channel.channel = "a/b";
  PackOptions no_dir = options("2.0.0");
  no_dir.app_dir = dir_ / "missing";
  PackOptions with_link = options("2.0.0");
  PackOptions bad_notes = options("2.0.0");
  bad_notes.notes_file = dir_ / "missing.md";
  PackOptions empty_app = options("2.0.0");
  empty_app.app_dir = dir_ / "empty";
  fs::create_directories(dir_ / "empty" / "sub" / "deeper");
  PackOptions other_id = options("2.0.0");
  other_id.id = "Other";
  // Read by its length alone (a sparse file): past what a feed may hold.
  PackOptions huge_notes = options("2.0.0");
  huge_notes.notes_file = dir_ / "huge.md";
  write_text(dir_ / "huge.md", "");
  fs::resize_file(dir_ / "huge.md", 60'000'000);
  // Shorter than the limit, but with its HTML form the feed would be longer.
  PackOptions long_notes = options("2.0.0");
  long_notes.notes_file = dir_ / "long.md";
  std::string long_text;
  while (long_text.size() < 6'000'000) long_text += "A line of the changelog.\n\n";
  write_text(dir_ / "long.md", long_text);
  const Case cases[] = {
      {"version does not parse", options("v2"), "invalid version"},
      {"version already packed", options("1.0.0"), "already in"},
      {"id with a path", bad_id, "invalid id"},
      {"channel with a path", bad_channel, "invalid channel"},
      {"missing app folder", no_dir, "not a folder"},
      {"symbolic link in the app folder", with_link, "not a regular file", true},
      {"missing notes", bad_notes, "missing.md"},
      {"no files at any depth", empty_app,
       "nothing to pack: " + (dir_ / "empty").string() + " holds no files"},
      {"another application's feed", other_id,
       feed_path().string() + " holds releases of \"App\", not of \"Other\""},
      {"notes longer than a feed may be", huge_notes,
       "the notes " + (dir_ / "huge.md").string() + " are 60000000 bytes, more than the "
       "10485760 bytes a feed may hold"},
      {"feed past what clients read", long_notes,
       "the feed " + feed_path().string() + " would be "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "app" / "link");
    if (c.link_in_app) fs::create_symlink("/etc/passwd", dir_ / "app" / "link");
    auto result = pack_release(c.options);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
    EXPECT_EQ(read_file(feed_path()), feed_before);
    EXPECT_EQ(folder_listing(dir_ / "releases"), files_before);
  }
}

TEST_F(PackTest, UnreadableExistingFeedIsNotOverwritten) {
  write_text(feed_path(), "{\"Assets\": 5}");
  auto result = pack_release(options("1.0.0"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Json error"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(feed_path()), "{\"Assets\": 5}");
}

}  // namespace
}  // namespace quaystep::tool
