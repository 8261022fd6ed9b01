#include "tools/quaystep/pack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <set>

#include "format/bundle.h"
#include "format/feed.h"
#include "base/misc.h"
#include "format/semver.h"
#include "format/manifest_writer.h"
#include "release/patch.h"
#include "release/zip_writer.h"
#include "testing/child_process.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/contents.h"
#include "tools/quaystep/sign.h"
#include "testing/tool_test_util.h"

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
  // Release `version` of the app folder as it is now: its AppImage, whose
  // installed manifest says `id`, `version` and `channel`.
  fs::path appimage(const std::string& version, const std::string& channel = "stable",
                    const std::string& id = "App") {
    test::write_sq_version(dir_ / "app", id, version, channel);
    const fs::path image = dir_ / ("image-" + id + "-" + version + "-" + channel) / "App.AppImage";
    test::make_appimage(dir_ / "app", image);
    return image;
  }
  PackOptions options(const std::string& version) {
    PackOptions o;
    o.id = "App";
    o.version = version;
    o.channel = "stable";
    o.appimage = appimage(version);
    o.releases_dir = dir_ / "releases";
    o.show_progress = false;
    return o;
  }
  void SetUp() override {
    write_text(dir_ / "app" / "usr" / "bin" / "app-binary", "binary 1.0");
    fs::permissions(dir_ / "app" / "usr" / "bin" / "app-binary",
                    fs::perms::owner_all | fs::perms::group_read);
    write_text(dir_ / "app" / "usr" / "share" / "readme.txt", "hello");
    // Most of the image stays the same from release to release, so that a
    // delta is much smaller than the full package.
    write_text(dir_ / "app" / "usr" / "share" / "assets.bin", incompressible_bytes(64 * 1024, 1));
    fs::create_directories(dir_ / "releases");
    // The image is unpacked in here: nothing may be left behind.
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "an unpacked image was left in " << dir_ / "tmp";
    ::unsetenv("TMPDIR");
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

// The payload convention: the AppImage alone, stored, executable, under
// lib/app/ with its own file name.
TEST_F(PackTest, FirstReleaseIsOneFullPackageWithManifestAndTheAppImageStored) {
  write_text(dir_ / "notes.md", "## First *release*\nwith <tags>\n\nSecond paragraph");
  PackOptions o = options("1.0.0");
  o.notes_file = dir_ / "notes.md";
  auto result = pack_release(o);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->delta);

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
  EXPECT_EQ(entry_names(package), (std::set<std::string>{"App.nuspec", "lib/app/App.AppImage"}));
  EXPECT_EQ(entry_bytes(package, "lib/app/App.AppImage"), read_file(o.appimage));
  // The updater installs with the recorded mode: the AppImage stays executable.
  EXPECT_EQ(entry_mode(package, "lib/app/App.AppImage"), 0755u);
  int error = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "lib/app/App.AppImage", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_STORE);
  zip_discard(archive);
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

// The delta patches the image itself: a few changed bytes in the app make
// a delta of about that size, which rebuilds the full package exactly.
TEST_F(PackTest, LaterReleaseGetsDeltaFromNewestOlderFullThatRebuildsItExactly) {
  ASSERT_TRUE(pack_release(options("1.0.0")));
  write_text(dir_ / "app" / "usr" / "bin" / "app-binary", "binary 1.1");
  ASSERT_TRUE(pack_release(options("1.1.0")));
  write_text(dir_ / "app" / "usr" / "bin" / "app-binary", "binary 2.0");
  write_text(dir_ / "notes.md", "Faster *start*");
  PackOptions o = options("2.0.0");
  o.notes_file = dir_ / "notes.md";
  auto result = pack_release(o);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->delta) << result->no_delta_reason;
  EXPECT_EQ(result->delta_base_version, "1.1.0");
  EXPECT_LT(result->delta->Size, result->full.Size / 10);  // a patch of the image, not the image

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
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(read_file(dir_ / "rebuilt.nupkg"), read_file(dir_ / "releases" / "App-2.0.0-full.nupkg"));
}

// Folder packages were published but never installable: the updater
// installs AppImages only, so every start downloaded one and failed.
TEST_F(PackTest, CommandLineRefusesFoldersAndNeedsAnAppImage) {
  const std::string common = "pack --id App --version 1.0.0 --channel stable --out " +
                             (dir_ / "releases").string();
  auto [status, out] = run_tool(common + " --dir " + (dir_ / "app").string());
  EXPECT_EQ(status, kExitUsage) << out;
  EXPECT_NE(out.find("the updater installs AppImages only"), std::string::npos) << out;
  EXPECT_NE(out.find("pack it with --appimage FILE"), std::string::npos) << out;
  std::tie(status, out) = run_tool(common);
  EXPECT_EQ(status, kExitUsage) << out;
  EXPECT_NE(out.find("--appimage is required"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(feed_path()));
  EXPECT_EQ(folder_listing(dir_ / "releases"), std::set<std::string>{});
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
// rebuild it: such a delta is left out, and pack says why. An AppImage
// shares nothing with a folder package, which channels published before
// AppImages were all pack made, so its delta is its whole image; here an
// unpadded image of bytes that do not compress.
TEST_F(PackTest, DeltaNotSmallerThanTheFullPackageIsNotPublished) {
  ASSERT_TRUE(pack_release(options("1.0.0")));
  Manifest folder_release{.id = "App", .version = *parse_version("1.0.0"), .channel = "stable"};
  ASSERT_TRUE(release::write_zip(
      dir_ / "releases" / "App-1.0.0-full.nupkg",
      {{.name = "App.nuspec", .bytes = manifest_xml(folder_release)},
       {.name = "lib/app/app-binary", .bytes = "binary 1.0", .mode = 0755},
       {.name = "lib/app/data/assets.bin", .bytes = incompressible_bytes(64 * 1024, 1)}}));

  const fs::path noise = dir_ / "noise";
  test::write_sq_version(noise, "App", "2.0.0", "stable");
  write_text(noise / "usr" / "share" / "noise.bin", incompressible_bytes(64 * 1024, 2));
  const fs::path image = dir_ / "noise-image" / "App.AppImage";
  test::make_appimage(noise, image, test::bare_elf_header(), {"-nopad"});
  auto [status, out] = run_tool("pack --id App --channel stable --version 2.0.0 --out " +
                                (dir_ / "releases").string() + " --appimage " + image.string());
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
}

// Packs and signs into one folder at once, in separate processes: each
// waits for the folder's lock, so every release and every signing is kept.
TEST_F(PackTest, ConcurrentPacksAndSigningsLoseNothing) {
  const fs::path key = dir_ / "key";
  ASSERT_TRUE(generate_key_files(key));
  fs::copy_file(key.string() + ".pub", dir_ / "app" / "usr" / "bin" / "quaystep-keys.pub");
  const fs::path releases = dir_ / "releases";
  auto pack_args = [&](const std::string& version) {
    return std::vector<std::string>{"pack", "--id", "App", "--version", version, "--channel",
                                    "stable", "--appimage", appimage(version).string(), "--out",
                                    releases.string(), "--sign", key.string()};
  };
  const std::vector<std::string> sign_args{"sign", releases.string(), "--channel", "stable",
                                           "--key", key.string()};
  auto [status, out] = run_tool("pack --id App --version 0.1.0 --channel stable --appimage " +
                                appimage("0.1.0").string() + " --out " + releases.string() +
                                " --sign " + key.string());
  ASSERT_EQ(status, 0) << out;

  constexpr int kRounds = 5;
  std::set<std::string> expected{"0.1.0"};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "1." + std::to_string(round) + ".0", b = "2." + std::to_string(round) + ".0";
    expected.insert({a, b});
    const std::vector<std::string> pack_a = pack_args(a), pack_b = pack_args(b);
    const pid_t children[] = {testing::start_child(QUAYSTEP_TOOL_PATH, pack_a),
                              testing::start_child(QUAYSTEP_TOOL_PATH, pack_b),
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
  };
  PackOptions bad_version = options("2.0.0");
  bad_version.version = "v2";
  PackOptions bad_id = options("2.0.0");
  bad_id.id = "../App";
  PackOptions bad_channel = options("2.0.0");
  bad_channel.channel = "a/b";
  PackOptions bad_notes = options("2.0.0");
  bad_notes.notes_file = dir_ / "missing.md";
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
      {"version does not parse", bad_version, "invalid version"},
      {"version already packed", options("1.0.0"), "already in"},
      {"id with a path", bad_id, "invalid id"},
      {"channel with a path", bad_channel, "invalid channel"},
      {"missing notes", bad_notes, "missing.md"},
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
    auto result = pack_release(c.options);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
    EXPECT_EQ(read_file(feed_path()), feed_before);
    EXPECT_EQ(folder_listing(dir_ / "releases"), files_before);
  }
}

// What an AppImage carries decides what its installs do. Each of these
// would break them (an update taken again on every start, a signing key in
// every user's hands, installs that refuse every later feed or check none)
// and is refused before anything is written, saying what to give instead.
TEST_F(PackTest, AppImagesThatWouldBreakTheirInstallsAreRefused) {
  ASSERT_TRUE(pack_release(options("1.0.0")));
  const std::string feed_before = read_file(feed_path());
  const std::set<std::string> files_before = folder_listing(dir_ / "releases");
  const fs::path key = dir_ / "keys" / "release";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(generate_key_files(key));
  auto private_key = read_private_key(key);
  ASSERT_TRUE(private_key) << private_key.error();
  const std::optional<PublicKey> signing = public_key_of(*private_key);
  ASSERT_TRUE(signing);
  const std::string pem = read_file(key);
  const std::string other_key_line = format_public_key({.raw = {1, 2, 3}, .comment = "other"});
  write_text(dir_ / "plain.AppImage", "#!/bin/sh\necho not an AppImage\n");
  write_text(dir_ / "runtime-only.AppImage", test::appimage_runtime());

  struct Case {
    std::string name;
    std::map<std::string, std::string> files = {};  // added to the app for this case
    std::string version = "2.0.0", channel = "stable", id = "App";  // its installed manifest
    std::vector<PublicKey> signing_keys = {};
    std::optional<fs::path> file = std::nullopt;  // packed instead of the app's image
    std::vector<std::string> message_parts;
  };
  const std::string image_at = "the AppImage " + (dir_ / "image-App-2.0.0-stable" / "App.AppImage").string();
  const Case cases[] = {
      {.name = "manifest of an older version",
       .version = "1.9.0",
       .message_parts = {"does not match this release",
                         "says version \"1.9.0\" there, \"2.0.0\" given with --version",
                         "take the same update again on every start",
                         "scripts/appdir.sh --id App --version 2.0.0 --channel stable"}},
      {.name = "manifest of another application",
       .id = "Other",
       .message_parts = {"says id \"Other\" there, \"App\" given with --id"}},
      {.name = "manifest of another channel",
       .channel = "beta",
       .message_parts = {"says channel \"beta\" there, \"stable\" given with --channel"}},
      {.name = "private key among the data",
       .files = {{"usr/share/doc/release.pem", pem}},
       .message_parts = {image_at + " holds a private key: usr/share/doc/release.pem has a PEM "
                         "\"PRIVATE KEY\" block",
                         "Ship only the public half: the KEY.pub file",
                         "as usr/bin/quaystep-keys.pub"}},
      {.name = "private key given as the key file",
       .files = {{"usr/bin/quaystep-keys.pub", pem}},
       .message_parts = {"usr/bin/quaystep-keys.pub has a PEM \"PRIVATE KEY\" block"}},
      {.name = "an OpenSSH private key",
       .files = {{"root/.ssh/id_ed25519",
                  "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(70, 'A') +
                      "\n-----END OPENSSH PRIVATE KEY-----\n"}},
       .message_parts = {"root/.ssh/id_ed25519 has a PEM \"OPENSSH PRIVATE KEY\" block"}},
      {.name = "key file holding no key",
       .files = {{"usr/bin/quaystep-keys.pub", "# release keys\n"}},
       .message_parts = {"usr/bin/quaystep-keys.pub is not a key file (no keys)",
                         "would refuse every feed"}},
      {.name = "signed, but the key file lists another key",
       .files = {{"usr/bin/quaystep-keys.pub", other_key_line}},
       .signing_keys = {*signing},
       .message_parts = {image_at + " does not trust the signing key " + key_id(*signing),
                         "does not list it", "refuse every feed signed with it",
                         "--allow-unkeyed"}},
      {.name = "signed, but the app has no key file",
       .signing_keys = {*signing},
       .message_parts = {"usr/bin/quaystep-keys.pub is missing", "stop checking signatures"}},
      {.name = "no such file",
       .file = dir_ / "nope.AppImage",
       .message_parts = {"the AppImage " + (dir_ / "nope.AppImage").string() + " does not exist"}},
      {.name = "a script",
       .file = dir_ / "plain.AppImage",
       .message_parts = {(dir_ / "plain.AppImage").string() +
                         " is not an AppImage: it does not start with an ELF runtime"}},
      {.name = "an ELF program and nothing after it",
       .file = dir_ / "runtime-only.AppImage",
       .message_parts = {"is not an AppImage: no squashfs image (\"hsqs\") follows its ELF "
                         "runtime at byte " + std::to_string(test::appimage_runtime().size())}},
  };
  const PackOptions base = options("2.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : c.files) write_text(dir_ / "app" / name, bytes);
    PackOptions o = base;
    o.appimage = c.file ? *c.file : appimage(c.version, c.channel, c.id);
    o.signing_keys = c.signing_keys;
    auto result = pack_release(o);
    for (const auto& [name, bytes] : c.files) fs::remove(dir_ / "app" / name);
    ASSERT_FALSE(result);
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(result.error().find(part), std::string::npos) << part << "\n" << result.error();
    }
    EXPECT_EQ(read_file(feed_path()), feed_before);
    EXPECT_EQ(folder_listing(dir_ / "releases"), files_before);
  }

  // Without its installed manifest an image is no install at all.
  PackOptions o = base;
  o.appimage = dir_ / "no-manifest" / "App.AppImage";
  fs::remove(dir_ / "app" / "usr" / "bin" / "sq.version");
  test::make_appimage(dir_ / "app", o.appimage);
  auto result = pack_release(o);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(o.appimage.string() + " holds no usr/bin/sq.version"),
            std::string::npos)
      << result.error();
}

// A signed release goes out when the app trusts one of its signing keys,
// or when --allow-unkeyed says that it may go out anyway.
TEST_F(PackTest, SignedReleaseNeedsTheAppToTrustItsKeyUnlessAllowed) {
  const fs::path key = dir_ / "keys" / "release";
  fs::create_directories(key.parent_path());
  ASSERT_TRUE(generate_key_files(key));
  const std::string pack = "pack --id App --channel stable --out " + (dir_ / "releases").string() +
                           " --sign " + key.string() + " --version ";
  auto [status, out] = run_tool(pack + "1.0.0 --appimage " + appimage("1.0.0").string());
  EXPECT_EQ(status, kExitFailure) << out;
  EXPECT_NE(out.find("does not trust the signing key"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(feed_path()));

  std::tie(status, out) =
      run_tool(pack + "1.0.0 --allow-unkeyed --appimage " + appimage("1.0.0").string());
  EXPECT_EQ(status, kExitOk) << out;
  EXPECT_NE(out.find("signed by key"), std::string::npos) << out;

  // Any one of the listed keys will do.
  write_text(dir_ / "app" / "usr" / "bin" / "quaystep-keys.pub",
             format_public_key({.raw = {9}, .comment = "old"}) + read_file(key.string() + ".pub"));
  std::tie(status, out) = run_tool(pack + "1.1.0 --appimage " + appimage("1.1.0").string());
  EXPECT_EQ(status, kExitOk) << out;
  std::set<std::string> released;
  for (const QuaystepAsset& asset : feed().Assets) released.insert(asset.Version);
  EXPECT_EQ(released, (std::set<std::string>{"1.0.0", "1.1.0"}));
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
