// The check under release controls: staged rollouts, withdrawn versions,
// and a change of channel that goes down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/manager.h"
#include "format/freshness.h"
#include "format/rollout.h"
#include "testing/manager_test_util.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::FakeSource;
using manager_test::InstallTree;
using manager_test::json_text;
namespace fs = std::filesystem;

// A staging id whose point for `version` is below (in) or not below (out)
// `percent` of 2^64.
std::string staging_id(const std::string& version, std::uint64_t percent, bool in) {
  // Tries "install-0", "install-1" and so on in turn, and returns the first id that plain percent
  // admission treats as wanted. The same inputs therefore always give the same id.
  Rollout rollout;
  rollout.kind = Rollout::Kind::Percent;
  rollout.percent = percent;
  for (int i = 0;; ++i) {
    const std::string id = "install-" + std::to_string(i);
    if (rollout_admits(rollout, cohort_point(id, version), 0) == in) return id;
  }
}

// One asset object; `extra` is written inside it as is.
std::string asset(const std::string& version, const std::string& type,
                  const std::string& extra = "") {
  // The SHA256 and Size members are the same for every asset built here. Only the version, type
  // and file name differ.
  std::string out = "{\"PackageId\":\"App\",\"Version\":" + json_text(version) +
                    ",\"Type\":" + json_text(type) + ",\"FileName\":" +
                    json_text("App-" + version + "-" + type + ".nupkg") +
                    ",\"SHA256\":\"AB\",\"Size\":10";
  // `extra` follows a comma, so it must be one or more complete "Key":value members.
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// `after` is added as further top-level members next to "Assets", for example a "Withdrawn" list.
std::string feed(const std::vector<std::string>& assets, const std::string& after = "") {
  std::string out = "{\"Assets\":[";
  // A comma goes before every element except the first, so an empty vector gives "Assets":[].
  for (std::size_t i = 0; i < assets.size(); ++i) out += (i > 0 ? "," : "") + assets[i];
  out += "]";
  if (!after.empty()) out += "," + after;
  return out + "}";
}

struct GateSetup {
  GateSetup(const testing::ManifestFields& installed, std::optional<ManagerOptions> options,
        const std::string& id)
      : tree(installed), state(std::make_shared<FakeSource::State>()) {
    // The packages directory has to exist before .betaId can be written into it.
    fs::create_directories(tree.packages());
    manager_test::write_file_or_die(tree.packages() / ".betaId", id);
    Result<UpdateManager> made =
        UpdateManager::create(FakeSource(state), std::move(options), tree.config());
    // If create fails, the failure is recorded, `manager` stays empty and the test goes on.
    EXPECT_TRUE(made) << made.error().to_string();
    if (made) manager.emplace(std::move(*made));
  }

  // The version the check offers ("" for none) and whether it goes down.
  std::pair<std::string, bool> offer(const std::string& text) {
    state->feed_text = text;
    Result<CheckOutcome> outcome = manager->check_for_updates();
    EXPECT_TRUE(outcome) << outcome.error().to_string();
    // A failed check and a check that finds nothing both map to {"", false}. Only the recorded
    // expectation failure tells them apart.
    if (!outcome || !std::holds_alternative<UpdateFound>(*outcome)) return {"", false};
    const UpdateInfo& info = std::get<UpdateFound>(*outcome).info;
    return {info.TargetAsset.Version, info.Downgrade};
  }

  InstallTree tree;
  std::shared_ptr<FakeSource::State> state;
  std::optional<UpdateManager> manager;
};

// Gives a member to pass as `extra` to asset(), which attaches the rollout to that one asset.
std::string rollout(const std::string& value) { return "\"Rollout\":" + value; }

// The feed lists 1.1.0, 1.2.0 and 1.0.0 out of order, and only 1.2.0 carries the rollout, so each
// case shows whether the check takes 1.2.0 or falls back to the newest release it may take. For
// example, "out at 10 %" uses an id whose point for 1.2.0 is not below 10 %, so 1.1.0 is offered.
TEST(CheckRollout, ReleaseOutsideTheCohortIsInvisible) {
  const std::string ramp_done = R"({"Start": "2020-01-01T00:00:00Z", "Days": 7})";
  const std::string ramp_ahead = R"({"Start": "2999-01-01T00:00:00Z", "Days": 7})";
  struct Case {
    const char* name;
    std::string installed;
    std::string rollout;  // of the newest full release, 1.2.0
    bool in;              // whether the install's point is below 10 %
    std::string offered;
  };
  const Case cases[] = {
      {"no rollout: everyone", "1.0.0", "", false, "1.2.0"},
      {"in at 10 %", "1.0.0", rollout(R"({"Percent": 10})"), true, "1.2.0"},
      {"out at 10 %: the newest it may take", "1.0.0", rollout(R"({"Percent": 10})"), false,
       "1.1.0"},
      {"paused", "1.0.0", rollout(R"({"Percent": 0})"), true, "1.1.0"},
      {"100 %", "1.0.0", rollout(R"({"percent": 100})"), false, "1.2.0"},
      {"ramp over", "1.0.0", rollout(ramp_done), false, "1.2.0"},
      {"ramp not started", "1.0.0", rollout(ramp_ahead), true, "1.1.0"},
      {"malformed: no one", "1.0.0", rollout(R"({"Percent": "10"})"), true, "1.1.0"},
      {"not an object: no one", "1.0.0", rollout("1e99999"), true, "1.1.0"},
      {"never below the installed version", "1.1.0", rollout(R"({"Percent": 0})"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is always computed for 1.2.0 at 10 %, even in cases whose rollout is not Percent 10.
    // The "paused" and "ramp not started" cases use an id that is inside 10 %, so they show that
    // such an id is still held back.
    GateSetup setup(app_fields(c.installed), std::nullopt, staging_id("1.2.0", 10, c.in));
    const auto [offered, down] = setup.offer(
        feed({asset("1.1.0", "Full"), asset("1.2.0", "Full", c.rollout), asset("1.0.0", "Full")}));
    EXPECT_EQ(offered, c.offered);
    EXPECT_FALSE(down);
  }
}

// Withdrawn anywhere in the feed, after the assets too; a delta to a
// release the install may not take is not used either.
TEST(CheckWithdrawn, PulledReleasesAreNeverOfferedAndAnInstallOnOneGoesDown) {
  struct Case {
    const char* name;
    std::string installed;
    std::string withdrawn;
    std::string offered;
    bool down;
  };
  // When the installed version is pulled, the check offers the newest version that is not
  // withdrawn and flags it as a downgrade. When every version is pulled, nothing is offered and
  // nothing goes down.
  const Case cases[] = {
      {"newest pulled", "1.0.0", R"(["1.2.0"])", "1.1.0", false},
      {"installed pulled: down without leave", "1.2.0", R"(["1.2.0"])", "1.1.0", true},
      {"installed and the one below pulled", "1.2.0", R"(["1.1.0", "1.2.0"])", "1.0.0", true},
      {"everything pulled", "1.2.0", R"(["1.0.0", "1.1.0", "1.2.0"])", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateSetup setup(app_fields(c.installed), std::nullopt, "any");
    const auto [offered, down] =
        setup.offer(feed({asset("1.0.0", "Full"), asset("1.1.0", "Full"), asset("1.2.0", "Full")},
                         "\"Withdrawn\":" + c.withdrawn));
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(down, c.down);
  }

  // "Withdrawn" given as a string instead of an array makes the whole check fail with a Json
  // error. The member is not skipped.
  GateSetup setup(app_fields("1.0.0"), std::nullopt, "any");
  setup.state->feed_text =
      feed({asset("1.1.0", "Full"), asset("1.2.0", "Full")}, R"("Withdrawn": "1.2.0")");
  Result<CheckOutcome> refused = setup.manager->check_for_updates();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
}

TEST(CheckWithdrawn, DeltasToReleasesOutOfReachAreNotUsed) {
  // The id falls outside 50 % for 1.1.0, which matters only in the second pass, where 1.1.0 is
  // staged at 50 %.
  GateSetup setup(app_fields("1.0.0"), std::nullopt, staging_id("1.1.0", 50, false));
  // The installed version's full package is put in packages. The check is expected to report it as
  // BaseAsset.
  manager_test::write_file_or_die(setup.tree.packages() / "App-1.0.0-full.nupkg",
                                  manager_test::full_package_bytes("1.0.0"));
  for (const std::string& hide :
       {std::string(R"("Withdrawn": ["1.1.0"])"), std::string(R"("X": 1)")}) {
    // In the second pass, `hide` is an unrelated "X" member, so the 50 % rollout on the 1.1.0 full
    // asset is what holds 1.1.0 back. The 1.1.0 delta must also be left out, which leaves one
    // delta, to 1.2.0.
    const std::string staged = hide.starts_with("\"X\"") ? rollout(R"({"Percent": 50})") : "";
    setup.state->feed_text = feed({asset("1.1.0", "Full", staged), asset("1.1.0", "Delta"),
                                   asset("1.2.0", "Full"), asset("1.2.0", "Delta")},
                                  hide);
    Result<CheckOutcome> outcome = setup.manager->check_for_updates();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
    const UpdateInfo& info = std::get<UpdateFound>(*outcome).info;
    ASSERT_TRUE(info.BaseAsset);
    ASSERT_EQ(info.DeltaAssets.size(), 1u) << hide;
    EXPECT_EQ(info.DeltaAssets[0].Version, "1.2.0");
  }
}

TEST(CheckWithdrawn, DownloadedPackageOfAPulledVersionIsRemoved) {
  GateSetup setup(app_fields("1.0.0"), std::nullopt, "any");
  const fs::path installed = setup.tree.packages() / "App-1.0.0-full.nupkg";
  const fs::path pulled = setup.tree.packages() / "App-1.2.0-full.nupkg";
  manager_test::write_file_or_die(installed, manager_test::full_package_bytes("1.0.0"));
  manager_test::write_file_or_die(pulled, manager_test::full_package_bytes("1.2.0"));
  // The check itself deletes the downloaded package of the withdrawn 1.2.0 and leaves the
  // installed package alone.
  const auto [offered, down] = setup.offer(
      feed({asset("1.1.0", "Full"), asset("1.2.0", "Full")}, R"("Withdrawn": ["1.2.0"])"));
  EXPECT_EQ(offered, "1.1.0");
  EXPECT_FALSE(fs::exists(pulled));
  EXPECT_TRUE(fs::exists(installed));

  // Fetched again (or kept by a download that held the lock): never handed
  // to the updater; once the feed no longer withdraws it, it goes as usual.
  const std::string bytes = manager_test::full_package_bytes("1.2.0");
  manager_test::write_file_or_die(pulled, bytes);
  const QuaystepAsset package =
      manager_test::asset_for(bytes, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  // Applying a package of a withdrawn version is refused as InvalidPackage with "withdrawn" in the
  // message, even though its bytes match the asset.
  Result<void> started = setup.manager->unsafe_apply_updates(package, false, false, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::InvalidPackage);
  EXPECT_NE(started.error().to_string().find("withdrawn"), std::string::npos);
  // The offer's result is ignored. What matters is that a feed with no withdrawals leaves no
  // .withdrawn file in packages.
  setup.offer(feed({asset("1.1.0", "Full")}));
  EXPECT_FALSE(fs::exists(setup.tree.packages() / ".withdrawn"));
}

// Moving an install from beta back to stable: the check goes down to the
// stable release, the package is fetched and verified, the updater installs
// it, and the install then counts as stable and up to date.
TEST(ChannelSwitch, BetaInstallMovesBackToStableEndToEnd) {
  // The "fast" style forks and runs the statement directly in the child, so the child keeps
  // `setup` and its downloaded package.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string bytes = manager_test::full_package_bytes("1.2.0");
  const QuaystepAsset stable =
      manager_test::asset_for(bytes, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  const std::string stable_feed = manager_test::feed_json({stable});

  // The install is 1.3.0-beta.1 on beta and the options request stable. 1.2.0 sorts below
  // 1.3.0-beta.1, so the offer is a downgrade. No local full package is written, so no BaseAsset
  // is expected.
  GateSetup setup(app_fields("1.3.0-beta.1", "beta"), ManagerOptions{"stable", true}, "any");
  setup.tree.wrap_updater();
  // The source serves these bytes when download_updates fetches the stable file.
  setup.state->files[stable.FileName] = bytes;
  setup.state->feed_text = stable_feed;
  Result<CheckOutcome> outcome = setup.manager->check_for_updates();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
  const UpdateInfo info = std::get<UpdateFound>(*outcome).info;
  EXPECT_EQ(info.TargetAsset, stable);
  EXPECT_TRUE(info.Downgrade);
  EXPECT_FALSE(info.BaseAsset);
  // feed_channels records each channel the source was asked for, and the last one must be stable.
  EXPECT_EQ(setup.state->feed_channels.back(), "stable");
  Result<void> downloaded = setup.manager->download_updates(info);
  ASSERT_TRUE(downloaded) << downloaded.error().to_string();

  // The updater waits for the process that starts it to end.
  EXPECT_EXIT(
      {
        Result<void> started = setup.manager->unsafe_apply_updates(info.TargetAsset, true, false, {});
        std::exit(started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The updater runs only after the child exits, so the parent polls until bin/sq.version matches
  // the manifest for 1.2.0 on stable.
  ASSERT_TRUE(manager_test::wait_until(
      [&] { return manager_test::read_file(setup.tree.bin() / "sq.version") ==
                   testing::manifest_xml(app_fields("1.2.0", "stable")); }));

  // Installed from stable: without a channel of its own it now follows
  // stable, and stable has nothing newer.
  Result<UpdateManager> after = UpdateManager::create(FakeSource(setup.state), std::nullopt,
                                                      setup.tree.config());
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->get_practical_channel(), "stable");
  Result<CheckOutcome> again = after->check_for_updates();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*again));
}

}  // namespace
}  // namespace quaystep
