/*
 * Tests "quaystep check" end to end. Each test packs an application with pack_release and installs
 * its 1.0.0 package into a mount folder with the "apply" of the UpdateNix binary named by
 * QUAYSTEP_UPDATENIX_BIN. A ReleaseServer started with port 0 serves the releases folder, and each
 * test calls check_install or runs the tool and searches the report. The fixture shares one
 * temporary folder, an id suffixed with the pid, and the server. TearDown removes the packages
 * folder under /var/tmp/quaystep, which lies outside the temporary folder. Between checks the
 * tests change the feed, the local packages or the keys, to lead the engine through its decisions:
 * full update, delta, up to date, rollout, withdrawal, foreign assets and signatures.
 */
#include "tools/quaystep/check.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "format/feed.h"
#include "format/freshness.h"
#include "format/signature.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/pack.h"
#include "tools/quaystep/serve.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_text;

// Joins the report lines with newlines, so expectations can search the whole report with find.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// An application released with pack, served with serve, installed from its
// own 1.0.0 package by the stand-in updater, then checked.
class PackServeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid suffix keeps runs that happen at the same time from sharing a folder under
    // /var/tmp/quaystep.
    id_ = "QuaystepToolTest" + std::to_string(::getpid());
    // layout_of derives this folder from the id and appends "packages", so the check reads the
    // same packages folder the install was given.
    packages_ = fs::path("/var/tmp/quaystep") / id_;
    write_text(dir_ / "app" / "program", "#!/bin/sh\necho 1.0.0\n");
    // Data that does not compress and stays the same from release to
    // release, so that a delta is much smaller than a full package.
    write_text(dir_ / "app" / "data.bin", test::incompressible_bytes(64 * 1024, 7));
    fs::create_directories(dir_ / "installer");
    fs::create_directories(dir_ / "releases");
    // 1.0.0 is packed into a separate installer folder, not the served one. The server therefore
    // starts with no feed, and the first check in the first test fails.
    ASSERT_TRUE(pack("1.0.0", dir_ / "installer"));
    install(dir_ / "installer" / (id_ + "-1.0.0-full.nupkg"));
    auto server = ReleaseServer::start(dir_ / "releases", 0);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  // The packages folder lies outside TempDir, so it is removed here. The error code is ignored for
  // tests that never created it.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(packages_, ec);
  }
  // Release `version` of the app folder: its AppImage, carrying its
  // installed manifest.
  fs::path appimage(const std::string& version) {
    // The manifest is rewritten before each build, so every image carries its own version.
    test::write_sq_version(dir_ / "app", id_, version, "stable");
    const fs::path image = dir_ / ("image-" + version) / "App.AppImage";
    test::make_appimage(dir_ / "app", image);
    return image;
  }
  // Packs `version` into `out` after building its AppImage, with progress output turned off.
  std::expected<PackResult, std::string> pack(const std::string& version, const fs::path& out) {
    PackOptions o;
    o.id = id_;
    o.version = version;
    o.channel = "stable";
    o.appimage = appimage(version);
    o.releases_dir = out;
    o.show_progress = false;
    return pack_release(o);
  }
  // Installs with the updater's own "apply", waiting for no live process.
  void install(const fs::path& package) {
    // The updater goes into the mount's usr/bin, where layout_of expects UpdateNix next to the
    // manifest.
    const fs::path bin = dir_ / "mount" / "usr" / "bin";
    fs::create_directories(bin);
    fs::copy_file(QUAYSTEP_UPDATENIX_BIN, bin / "UpdateNix");
    // --root gives the image path inside the test folder, and --packageDir gives the same packages
    // folder that the check derives from the id.
    const std::string command = (bin / "UpdateNix").string() + " apply --package " +
                                package.string() + " --waitPid 999999999 --norestart --root " +
                                (dir_ / "App.AppImage").string() + " --packageDir " +
                                (packages_ / "packages").string() + " --id " + id_;
    ASSERT_EQ(std::system(command.c_str()), 0);
    // apply must leave the manifest in usr/bin, because every check reads it there.
    ASSERT_TRUE(fs::exists(bin / "sq.version"));
  }
  // Every check uses --root on the mount, so the layout comes from that tree and not from where
  // the test binary lives.
  CheckOptions options() const {
    CheckOptions o;
    o.url = server_->base_url();
    o.root = dir_ / "mount";
    return o;
  }
  TempDir dir_;
  std::string id_;
  fs::path packages_;
  std::unique_ptr<ReleaseServer> server_;
};

TEST_F(PackServeCheckTest, ExplainsNoReleaseThenFullThenDeltaFromLocalBase) {
  auto report = check_install(options());
  ASSERT_FALSE(report);  // no feed on the server yet
  // With no feed, the server's reply surfaces as the engine's network error text.
  EXPECT_NE(report.error().find("Network error"), std::string::npos) << report.error();

  // With 1.1.0 served and no local package, the update is a full download: there is no base and
  // there are no deltas.
  ASSERT_TRUE(pack("1.1.0", dir_ / "releases"));
  report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  std::string text = joined(*report);
  EXPECT_NE(text.find("installed  " + id_ + " 1.0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("channel    stable (from the installed manifest)"), std::string::npos) << text;
  EXPECT_NE(text.find("1 assets, newest full release 1.1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("decision   update to 1.1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("  base     none"), std::string::npos) << text;
  EXPECT_NE(text.find("  deltas   none"), std::string::npos) << text;

  // With the 1.1.0 package downloaded, 1.2.0 comes by its delta.
  fs::create_directories(packages_ / "packages");
  // The 1.1.0 package copied into the packages folder becomes the local base. Packing 1.2.0 then
  // publishes a 1.2.0 delta, which the check chooses.
  fs::copy_file(dir_ / "releases" / (id_ + "-1.1.0-full.nupkg"),
                packages_ / "packages" / (id_ + "-1.1.0-full.nupkg"));
  ASSERT_TRUE(pack("1.2.0", dir_ / "releases"));
  report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  text = joined(*report);
  EXPECT_NE(text.find("decision   update to 1.2.0"), std::string::npos) << text;
  EXPECT_NE(text.find("  base     local " + id_ + "-1.1.0-full.nupkg (1.1.0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  delta    " + id_ + "-1.2.0-delta.nupkg (1.2.0"), std::string::npos) << text;
  EXPECT_NE(text.find("  way      delta: "), std::string::npos) << text;

  // A delta as large as the full package is not worth it: the check says the
  // full package is what a download would take, and why.
  const fs::path feed_path = dir_ / "releases" / "releases.stable.json";
  Result<QuaystepAssetFeed> feed = read_feed(read_file(feed_path));
  ASSERT_TRUE(feed);
  std::uint64_t full_size = 0;
  for (const QuaystepAsset& a : feed->Assets) {
    if (a.Type == "Full" && a.Version == "1.2.0") full_size = a.Size;
  }
  for (QuaystepAsset& a : feed->Assets) {
    if (a.Type == "Delta") a.Size = full_size;
  }
  write_text(feed_path, feed_to_json(*feed));
  report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  text = joined(*report);
  EXPECT_NE(text.find("  way      full package, not the deltas: they are " +
                      std::to_string(full_size) + " bytes together, the full package " +
                      std::to_string(full_size)),
            std::string::npos)
      << text;
}

// A feed that also lists another application's newer release: check
// passes over it as the engine does, and says so.
// The check names each staged release, whether this install is in its
// share and why, and the withdrawn versions; inspect shows the same state.
TEST_F(PackServeCheckTest, RolloutAndWithdrawnVersionsAreExplained) {
  ASSERT_TRUE(pack("1.1.0", dir_ / "releases"));
  ASSERT_TRUE(pack("1.2.0", dir_ / "releases"));
  const std::string releases = (dir_ / "releases").string();
  struct Step {
    std::string command;
    std::vector<std::string> lines;
  };
  // The steps run in order, each on the feed the previous one left. When 1.2.0 is paused at 0 %
  // the decision falls back to 1.1.0, at 100 % it is 1.2.0, and once 1.2.0 is withdrawn it is
  // 1.1.0 again.
  const Step steps[] = {
      {"rollout " + releases + " --channel stable --version 1.2.0 --pause",
       {"release    rollout Full 1.2.0: paused (0 %); this install is not in (its place ",
        "decision   update to 1.1.0"}},
      {"rollout " + releases + " --channel stable --version 1.2.0 --percent 100",
       {"release    rollout Full 1.2.0: 100 %; this install is in (its place ",
        "decision   update to 1.2.0"}},
      {"pull " + releases + " --channel stable --version 1.2.0",
       {"release    withdrawn 1.2.0", "decision   update to 1.1.0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    auto [status, out] = run_tool(step.command);
    ASSERT_EQ(status, 0) << out;
    auto report = check_install(options());
    ASSERT_TRUE(report) << report.error();
    const std::string text = joined(*report);
    for (const std::string& line : step.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
  // inspect reads the same feed file and shows the last rollout state together with the
  // withdrawal.
  auto [status, out] = run_tool("inspect " + releases + "/releases.stable.json");
  EXPECT_NE(out.find("  rollout Full 1.2.0: 100 %\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  withdrawn 1.2.0\n"), std::string::npos) << out;
}

TEST_F(PackServeCheckTest, AnotherApplicationsReleasesAreIgnoredAndCounted) {
  ASSERT_TRUE(pack("1.1.0", dir_ / "releases"));
  const fs::path feed_path = dir_ / "releases" / "releases.stable.json";
  Result<QuaystepAssetFeed> feed = read_feed(read_file(feed_path));
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->Assets.size(), 1u);
  // Two copies of the 1.1.0 asset are added as 9.0.0, one with id OtherApp and one with an empty
  // id. Both differ from the installed id, so both count as foreign and neither becomes the
  // target.
  for (const char* id : {"OtherApp", ""}) {
    QuaystepAsset other = feed->Assets.front();
    other.PackageId = id;
    other.Version = "9.0.0";
    other.FileName = std::string(id) + "-9.0.0-full.nupkg";
    feed->Assets.push_back(other);
  }
  write_text(feed_path, feed_to_json(*feed));
  auto report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  const std::string text = joined(*report);
  // Three assets: the application's own 1.1.0 and the two copies.
  EXPECT_NE(text.find("3 assets (2 of another package id than " + id_ +
                      ", ignored), newest full release 1.1.0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("decision   update to 1.1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("  target   " + id_ + "-1.1.0-full.nupkg"), std::string::npos) << text;
}

TEST_F(PackServeCheckTest, ChannelAndDowngradeChoicesAreReported) {
  // 1.0.0 is the installed version, so the only full release is not newer and the decision is "up
  // to date".
  ASSERT_TRUE(pack("1.0.0", dir_ / "releases"));
  auto report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(joined(*report).find("decision   up to date"), std::string::npos) << joined(*report);

  CheckOptions other = options();
  // The server has no beta feed. The error starts with the feed URL that feed_failure adds,
  // followed by the engine's 404 text, which carries the localVersion and id query.
  other.channel = "beta";
  report = check_install(other);
  ASSERT_FALSE(report);  // the server has no beta feed
  EXPECT_TRUE(report.error().starts_with(
      "feed " + server_->base_url() + "releases.beta.json: Network error: Http error: http status: "
      "404 for " + server_->base_url() + "releases.beta.json?localVersion=1.0.0&id=" + id_))
      << report.error();
}

TEST_F(PackServeCheckTest, CommandLineExitCodes) {
  ASSERT_TRUE(pack("1.1.0", dir_ / "releases"));
  auto [status, out] = run_tool("check --url " + server_->base_url() + " --root " +
                                (dir_ / "mount").string());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("decision   update to 1.1.0"), std::string::npos) << out;

  // Without --url the status is 2. A root without a manifest gives 1.
  std::tie(status, out) = run_tool("check --root " + (dir_ / "mount").string());
  EXPECT_EQ(status, 2) << out;
  std::tie(status, out) = run_tool("check --url " + server_->base_url() + " --root " +
                                   (dir_ / "nothing-here").string());
  EXPECT_EQ(status, 1) << out;
  // A manifest with no id fails in layout_of, and its message is prefixed with the manifest's
  // path.
  write_text(dir_ / "no-id" / "usr" / "bin" / "sq.version",
             "<package><metadata><version>1.0.0</version></metadata></package>");
  std::tie(status, out) = run_tool("check --url " + server_->base_url() + " --root " +
                                   (dir_ / "no-id").string());
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find((dir_ / "no-id" / "usr" / "bin" / "sq.version").string() +
                     ": This update package is invalid: Missing required manifest property: id"),
            std::string::npos) << out;
  // Each command's help exits 0 and starts with its usage line. An unknown command exits 2.
  for (const char* command : {"pack", "serve", "check", "inspect", "verify", "manifest"}) {
    std::tie(status, out) = run_tool(std::string(command) + " --help");
    EXPECT_EQ(status, 0) << command;
    EXPECT_TRUE(out.starts_with("usage: quaystep " + std::string(command))) << out;
  }
  std::tie(status, out) = run_tool("frobnicate");
  EXPECT_EQ(status, 2) << out;
  std::tie(status, out) = run_tool("inspect " + (dir_ / "releases" / "releases.stable.json").string());
  EXPECT_EQ(status, 0) << out;
  // A feed asset whose file name leads out of the folder makes inspect warn and exit 3.
  write_text(dir_ / "bad.json", "{\"Assets\":[{\"Version\":\"1.0\",\"FileName\":\"../x\"}]}");
  std::tie(status, out) = run_tool("inspect " + (dir_ / "bad.json").string());
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("warning: asset 1 (\"../x\"): file name is not a plain file name"),
            std::string::npos) << out;
}

// Keys made by keygen, releases signed by pack and sign, an install that
// holds the public key: check shows the proof and refuses what lacks it.
TEST_F(PackServeCheckTest, SignedReleasesAreProvenReportedAndReplaysRefused) {
  const fs::path key = dir_ / "keys" / "release";
  fs::create_directories(key.parent_path());
  // keygen must leave the private key readable and writable only by its owner, and print the key
  // id.
  auto [status, out] = run_tool("keygen --out " + key.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string public_line = test::read_file(key.string() + ".pub");
  auto public_keys = parse_public_keys(public_line);
  ASSERT_TRUE(public_keys) << public_line;
  const std::string id = key_id(public_keys->front());
  EXPECT_NE(out.find("key " + id), std::string::npos) << out;
  // A second keygen to the same path must fail with status 1 rather than replace the key.
  std::tie(status, out) = run_tool("keygen --out " + key.string());
  EXPECT_EQ(status, 1) << "an existing key was overwritten: " << out;

  // Every release made from here on trusts the key.
  write_text(dir_ / "app" / "usr" / "bin" / "quaystep-keys.pub", public_line);
  // Builds a pack command line for a version. The AppImage is rebuilt from the app folder, which
  // now carries the key file.
  auto pack_args = [&](const std::string& version) {
    return "pack --id " + id_ + " --channel stable --appimage " + appimage(version).string() +
           " --out " + (dir_ / "releases").string() + " --version " + version;
  };
  // The first signed pack of the channel gets serial 1.
  std::tie(status, out) = run_tool(pack_args("1.1.0") + " --sign " + key.string() + " --expires-in 7");
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("signed by key " + id + ", serial 1, expires "), std::string::npos) << out;

  // The install holds no key yet: the signature is seen, not relied on.
  auto report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(joined(*report).find("signature  by key " + id + " (not checked: the install has no "
                                 "usr/bin/quaystep-keys.pub)"),
            std::string::npos)
      << joined(*report);

  // Now the install holds the key. sign re-signs the current feed, and the serial rises to 2.
  write_text(dir_ / "mount" / "usr" / "bin" / "quaystep-keys.pub", public_line);
  std::tie(status, out) = run_tool("sign " + (dir_ / "releases").string() +
                                   " --channel stable --key " + key.string() + " --expires-in 60");
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("serial   2"), std::string::npos) << out;
  report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  std::string text = joined(*report);
  // The key's comment, here the key file's name "release", follows the id in brackets.
  EXPECT_NE(text.find("signature  valid, by key " + id + " (release), serial 2, expires "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("decision   update to 1.1.0"), std::string::npos) << text;

  const fs::path feed = dir_ / "releases" / "releases.stable.json";
  const fs::path signature = feed.string() + ".sig";
  std::tie(status, out) = run_tool("inspect " + feed.string() + " --keys " + key.string() + ".pub");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("signature  valid, by key " + id), std::string::npos) << out;
  EXPECT_NE(out.find("serial     2"), std::string::npos) << out;

  // Serial 2 again after serial 3 was seen: an old feed replayed.
  const std::string old_feed = test::read_file(feed);
  const std::string old_signature = test::read_file(signature);
  std::tie(status, out) = run_tool(pack_args("1.2.0") + " --sign " + key.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("serial 3"), std::string::npos) << out;
  ASSERT_TRUE(check_install(options()));
  write_text(feed, old_feed);
  write_text(signature, old_signature);
  report = check_install(options());
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().find("Release feed rejected: its serial 2 is lower than 3"),
            std::string::npos)
      << report.error();

  // One byte changed: check refuses, inspect warns.
  std::string tampered = old_feed;
  // The first "1.1.0" becomes "9.1.0", which changes the feed but not its signature. check then
  // fails, and inspect exits 3 with a warning.
  tampered[tampered.find("1.1.0")] = '9';
  write_text(feed, tampered);
  report = check_install(options());
  ASSERT_FALSE(report);
  EXPECT_NE(report.error().find("does not match its contents"), std::string::npos)
      << report.error();
  std::tie(status, out) = run_tool("inspect " + feed.string() + " --keys " + key.string() + ".pub");
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("warning: the signature by key " + id + " does not match the feed"),
            std::string::npos)
      << out;

  // A signed channel is not packed unsigned: that would drop its serial.
  write_text(feed, old_feed);
  // Packing without --sign into a signed channel is a usage fault (status 2) and leaves no
  // package.
  std::tie(status, out) = run_tool(pack_args("1.3.0"));
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("the feed is signed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "releases" / (id_ + "-1.3.0-full.nupkg")));
  // An unreadable key gives status 1 and also leaves no package.
  std::tie(status, out) =
      run_tool(pack_args("1.4.0") + " --sign " + (dir_ / "no-such-key").string());
  EXPECT_EQ(status, 1) << out;  // as sign says it: a key that cannot be read is no usage fault
  EXPECT_FALSE(fs::exists(dir_ / "releases" / (id_ + "-1.4.0-full.nupkg")));
  for (const char* command : {"keygen", "sign"}) {
    std::tie(status, out) = run_tool(std::string(command) + " --help");
    EXPECT_EQ(status, 0) << command;
    EXPECT_TRUE(out.starts_with("usage: quaystep " + std::string(command))) << out;
  }
  // sign, keygen and pack --sign without their required arguments all give status 2.
  for (const char* bad : {"sign", "keygen", "pack --sign"}) {
    std::tie(status, out) = run_tool(bad);
    EXPECT_EQ(status, 2) << bad << ": " << out;
  }
  // --expires-in 0 is refused as a usage fault.
  std::tie(status, out) = run_tool("sign " + (dir_ / "releases").string() +
                                   " --channel stable --key " + key.string() +
                                   " --expires-in 0");
  EXPECT_EQ(status, 2) << out;
}

// A feed signed by two keys: check names both, for an install that would
// not check them.
TEST_F(PackServeCheckTest, EverySignatureLineIsShown) {
  std::string ids[2];
  fs::path keys[2];
  for (int i = 0; i < 2; ++i) {
    keys[i] = dir_ / "keys" / ("key" + std::to_string(i));
    fs::create_directories(keys[i].parent_path());
    auto [status, out] = run_tool("keygen --out " + keys[i].string());
    ASSERT_EQ(status, 0) << out;
    auto parsed = parse_public_keys(read_file(keys[i].string() + ".pub"));
    ASSERT_TRUE(parsed) << parsed.error();
    ids[i] = key_id(parsed->front());
  }
  // Both public keys go into the app's key file, so both sign the 1.1.0 release. The install in
  // mount still holds no key file, so both signatures show as not checked.
  write_text(dir_ / "app" / "usr" / "bin" / "quaystep-keys.pub",
             read_file(keys[0].string() + ".pub") + read_file(keys[1].string() + ".pub"));
  auto [status, out] = run_tool("pack --id " + id_ + " --channel stable --appimage " +
                                appimage("1.1.0").string() + " --out " +
                                (dir_ / "releases").string() + " --version 1.1.0 --sign " +
                                keys[0].string() + " --sign " + keys[1].string());
  ASSERT_EQ(status, 0) << out;

  auto report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  const std::string text = joined(*report);
  for (const std::string& id : ids) {
    EXPECT_NE(text.find("signature  by key " + id + " (not checked: "), std::string::npos) << text;
  }
  // With only key0 in the install, key0's signature is the accepted one and key1's is listed as
  // not in the install's key file.
  write_text(dir_ / "mount" / "usr" / "bin" / "quaystep-keys.pub",
             read_file(keys[0].string() + ".pub"));
  report = check_install(options());
  ASSERT_TRUE(report) << report.error();
  const std::string with_key = joined(*report);
  EXPECT_NE(with_key.find("signature  valid, by key " + ids[0] + " (key0)"), std::string::npos)
      << with_key;
  EXPECT_NE(with_key.find("signature  also by key " + ids[1] + ": not in the install's key file"),
            std::string::npos)
      << with_key;

  // What the engine warns of is part of what check explains: here, a record
  // of accepted serials that cannot be written (a folder in its place).
  fs::remove(key_accepted_feed_path(packages_ / "packages", "stable", ids[0]));
  fs::create_directories(key_accepted_feed_path(packages_ / "packages", "stable", ids[0]));
  std::tie(status, out) = run_tool("check --url " + server_->base_url() + " --root " +
                                   (dir_ / "mount").string());
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.find("WARN quaystep::manager: Couldn't record the accepted feed serial") !=
              std::string::npos)
      << out;
}

}  // namespace
}  // namespace quaystep::tool
