// Building a manager, its channel and version, and the update check.
#include "engine/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/manager_test_util.h"
#include "base/text.h"
#include "testing/log_capture.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::FakeSource;
using manager_test::InstallTree;
using manager_test::TempDir;
using testing::LogCapture;
using testing::LogLine;
namespace fs = std::filesystem;

constexpr const char* kTarget = "quaystep::manager";

// Builds an asset of package "App", the id every installed manifest here carries, so only version,
// type and file name vary per case. The digest "AB" is not 64 hex digits, and prove refuses such
// an asset, so these checks pass only through installs with no trusted key file, where the feed is
// read as it comes.
QuaystepAsset feed_asset(const std::string& version, const std::string& type,
                         const std::string& file_name) {
  QuaystepAsset asset;
  asset.PackageId = "App";
  asset.Version = version;
  asset.Type = type;
  asset.FileName = file_name;
  asset.SHA256 = "AB";
  asset.Size = 10;
  return asset;
}

// Takes the asset by value and returns it with only PackageId replaced, so one feed_asset call can
// yield an asset of another package.
QuaystepAsset of_package(QuaystepAsset asset, const std::string& id) {
  asset.PackageId = id;
  return asset;
}

// An install tree plus a manager over a FakeSource serving `assets`.
struct CheckSetup {
  // The FakeSource and this struct share one State, so a test can replace the feed after the
  // manager exists and read back the arguments the source received. A failed create is reported
  // with EXPECT and leaves `manager` empty, because a fatal assertion cannot be used in a
  // constructor; callers ASSERT on `manager` before use.
  CheckSetup(const testing::ManifestFields& installed, std::optional<ManagerOptions> options,
             std::vector<QuaystepAsset> assets)
      : tree(installed), state(std::make_shared<FakeSource::State>()) {
    state->feed = QuaystepAssetFeed{std::move(assets)};
    Result<UpdateManager> made =
        UpdateManager::create(FakeSource(state), std::move(options), tree.config());
    // The streamed error text is evaluated only when the expectation fails, that is, only when
    // `made` holds an error.
    EXPECT_TRUE(made) << made.error().to_string();
    if (made) manager.emplace(std::move(*made));
  }

  // Puts a real full package of `version` into the packages directory.
  void add_local_package(const std::string& file_name, const std::string& version) {
    // The file name is free and the manifest inside sets the version, so a case can name a file
    // one way and hold another version, as "d-1.1.0-delta.nupkg" holding 1.2.0 does.
    manager_test::write_file_or_die(tree.packages() / file_name,
                                    manager_test::full_package_bytes(version));
  }

  // Declared first, so the install tree exists before the manager that reads it is built, and
  // outlives it, since members are destroyed in reverse order.
  InstallTree tree;
  std::shared_ptr<FakeSource::State> state;
  std::optional<UpdateManager> manager;
};

// With an explicit locator config, create first warns that auto-locate is skipped. The manager
// then reports the manifest's version text whole, with its pre-release and build metadata, default
// options when none are given, and the tree's packages directory.
TEST(UpdateManagerCreate, ExplicitLayoutIsLoggedAndReadOnce) {
  InstallTree tree(app_fields("1.2.3-beta.1+abc", "beta"));
  LogCapture capture;
  Result<UpdateManager> manager = UpdateManager::create(NoneSource{}, std::nullopt, tree.config());
  ASSERT_TRUE(manager) << manager.error().to_string();
  // The warning must be the very first line captured, ahead of anything else create logs.
  EXPECT_EQ(capture.lines().front(),
            (LogLine{log::Level::Warn, kTarget,
                     "Using explicit locator configuration, ignoring auto-locate."}));
  EXPECT_EQ(manager->get_current_version_as_string(), "1.2.3-beta.1+abc");
  EXPECT_EQ(manager->options(), ManagerOptions{});
  EXPECT_EQ(manager->locator().get_packages_dir(), tree.packages());

  // Copying the manager copies a handle. The copy's locator has the same address as the
  // original's, so both work on one shared inner state.
  const UpdateManager copy = *manager;  // a handle: both see the same state
  EXPECT_EQ(&copy.locator(), &manager->locator());
}

// A config whose update path does not exist makes create fail with NotInstalled. The text equals
// what QuaystepLocator::create gives for the same config, so create passes the locator's error on
// unreworded.
TEST(UpdateManagerCreate, LocatorFailureComesBackUnchanged) {
  InstallTree tree(app_fields("1.0.0"));
  QuaystepLocatorConfig config = tree.config();
  config.update_path = tree.root() / "missing";
  Result<UpdateManager> manager = UpdateManager::create(NoneSource{}, std::nullopt, config);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().kind(), ErrorKind::NotInstalled);
  Result<QuaystepLocator> direct = QuaystepLocator::create(config);
  ASSERT_FALSE(direct);
  EXPECT_EQ(manager.error().to_string(), direct.error().to_string());
}

// An explicit channel, even an empty one, wins over the memorized one, and an empty result falls
// back to "linux" after a warning. So explicit "" with memorized "stable" gives "linux", not
// "stable".
TEST(UpdateManagerChannel, ChoosesExplicitThenMemorizedThenDefault) {
  struct Case {
    std::string memorized;
    std::optional<std::string> explicit_channel;
    std::string chosen;
    bool warns;
    std::string line;
  };
  // In the info line, explicit=None marks an absent option and Some("") an empty one. Values are
  // quoted with backslash and double quote escaped: explicit a\b is logged as "a\\b" and memorized
  // st"able as "st\"able".
  const Case cases[] = {
      {"stable", std::nullopt, "stable", false,
       "Chosen channel for updates: \"stable\" (explicit=None, memorized=\"stable\")"},
      {"stable", "beta", "beta", false,
       "Chosen channel for updates: \"beta\" (explicit=Some(\"beta\"), memorized=\"stable\")"},
      {"stable", "", "linux", true,
       "Chosen channel for updates: \"linux\" (explicit=Some(\"\"), memorized=\"stable\")"},
      {"", std::nullopt, "linux", true,
       "Chosen channel for updates: \"linux\" (explicit=None, memorized=\"\")"},
      {"st\"able", "a\\b", "a\\b", false,
       "Chosen channel for updates: \"a\\\\b\" (explicit=Some(\"a\\\\b\"), "
       "memorized=\"st\\\"able\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case gets a fresh install tree whose manifest holds that case's memorized channel.
    InstallTree tree(app_fields("1.0.0", c.memorized));
    Result<UpdateManager> manager =
        UpdateManager::create(NoneSource{}, ManagerOptions{c.explicit_channel, false}, tree.config());
    ASSERT_TRUE(manager) << manager.error().to_string();
    // The capture starts after create, so only the lines get_practical_channel writes are
    // compared: the warning when any, then the info line.
    LogCapture capture;
    EXPECT_EQ(manager->get_practical_channel(), c.chosen);
    std::vector<LogLine> expected;
    if (c.warns) expected.push_back({log::Level::Warn, kTarget, "Channel is empty, using default."});
    expected.push_back({log::Level::Info, kTarget, c.line});
    EXPECT_EQ(capture.lines(), expected);
  }
}

// get_release_feed calls the source once. It passes the practical channel (explicit "beta" over
// memorized "stable"), the packages directory's .betaId contents as the staged id, and the
// locator's manifest.
TEST(UpdateManagerFeed, AsksTheSourceWithChannelManifestAndStagedId) {
  CheckSetup setup(app_fields("1.0.0", "stable"), ManagerOptions{"beta", false}, {});
  ASSERT_TRUE(setup.manager);
  fs::create_directories(setup.tree.packages());
  // Writing this file fixes the staged id that the source must receive.
  manager_test::write_file_or_die(setup.tree.packages() / ".betaId", "fixed-id");
  Result<QuaystepAssetFeed> feed = setup.manager->get_release_feed();
  ASSERT_TRUE(feed);
  EXPECT_EQ(setup.state->feed_channels, std::vector<std::string>{"beta"});
  EXPECT_EQ(setup.state->feed_staged_ids, std::vector<std::string>{"fixed-id"});
  ASSERT_EQ(setup.state->feed_apps.size(), 1u);
  EXPECT_EQ(setup.state->feed_apps[0], setup.manager->locator().get_manifest());

  // Replacing the shared feed with an error makes the next fetch fail, and check_for_updates hands
  // the network error back with its text whole.
  setup.state->feed = fail(Error::network(NetworkError::http("http status: 500")));
  Result<CheckOutcome> outcome = setup.manager->check_for_updates();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Network error: Http error: http status: 500");

  // A manager over NoneSource on the same tree builds fine, but checking for updates is refused
  // with NotSupported.
  Result<UpdateManager> none =
      UpdateManager::create(NoneSource{}, std::nullopt, setup.tree.config());
  ASSERT_TRUE(none);
  Result<CheckOutcome> unsupported = none->check_for_updates();
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), ErrorKind::NotSupported);
}

// One feed against one installed version; the expected outcome in short.
struct CheckCase {
  const char* name;
  std::string installed;
  std::string memorized;
  std::optional<std::string> explicit_channel;
  // Becomes the ManagerOptions permission to take an older release, or the same version of another
  // channel.
  bool allow_downgrade;
  std::vector<QuaystepAsset> assets;
  std::vector<std::pair<std::string, std::string>> local;  // file name, version
  // Which CheckOutcome alternative is expected. Target, base, deltas and downgrade are compared
  // only for Found.
  enum { NoRemote, UpToDate, Found } outcome;
  std::string target;                 // FileName of TargetAsset
  std::optional<std::string> base = {};  // FileName of BaseAsset
  std::vector<std::string> deltas = {};  // FileNames of DeltaAssets, in order
  bool downgrade = false;
  std::string info_line = {};  // the decisive information line, when any
};

// A full release counts only when its type matches "Full" in any letter case and its version
// parses; "1.2", "v2.0.0" and type "Fulll" do not. So "no usable full release" gives
// NoRemoteRelease even with downgrade allowed. Among equal versions the first listed wins, and
// build metadata alone ("+a" to "+b") is reported as newer.
std::vector<CheckCase> check_cases() {
  // The same version on the same channel is UpToDate even with downgrade allowed. An older
  // version, or the same version of another channel, is Found with Downgrade true only when
  // allowed. An empty memorized channel differs from the chosen "linux", so it counts as another
  // channel.
  const auto full = [](const std::string& v, const std::string& name, const std::string& type = "Full") {
    return feed_asset(v, type, name);
  };
  // The base is the newest local full package. Of the two 1.1.0 files, "c-1.1.0" is chosen rather
  // than "a-1.1.0", and "d-1.1.0-delta.nupkg" is not a base though its manifest says 1.2.0. With
  // no base, or no delta at the release's own version, no deltas are used.
  const auto delta = [](const std::string& v, const std::string& name, const std::string& type = "Delta") {
    return feed_asset(v, type, name);
  };
  // Chosen deltas lie above the base version up to the release. They come in version order, with
  // equal versions in feed order ("d-1.2.0a", typed "DELTA", before "d-1.2.0b"). 1.0.0, at or
  // below the base, and 1.4.0, past the release, are left out. A base already at the release gives
  // zero deltas.
  return {
      {"empty feed", "1.0.0", "stable", {}, false, {}, {}, CheckCase::NoRemote, ""},
      {"no usable full release", "1.0.0", "stable", {}, true,
       {full("1.2", "bad-version"), delta("2.0.0", "d"), full("2.0.0", "odd", "Fulll"),
        full("v2.0.0", "vee")},
       {}, CheckCase::NoRemote, ""},
      {"type case is ignored", "1.0.0", "stable", {}, false,
       {full("1.1.0", "a", "FULL"), full("1.2.0", "b", "full"), full("1.3", "c")},
       {}, CheckCase::Found, "b", {}, {}, false,
       "There is no local/base package available for this update, so delta updates will be "
       "disabled."},
      {"first of equal versions wins", "1.0.0", "stable", {}, false,
       {full("1.1.0", "first"), full("1.1.0", "second"), full("0.5.0", "old")},
       {}, CheckCase::Found, "first"},
      {"same version same channel", "1.0.0", "stable", {}, true, {full("1.0.0", "same")}, {},
       CheckCase::UpToDate, ""},
      {"older without permission", "1.0.0", "stable", {}, false, {full("0.9.0", "old")}, {},
       CheckCase::UpToDate, ""},
      {"older with permission", "1.0.0", "stable", {}, true,
       {full("0.9.0", "old"), delta("0.9.0", "old-delta")}, {{"App-0.8.0-full.nupkg", "0.8.0"}},
       CheckCase::Found, "old", {}, {}, true,
       "Found older remote release available and downgrade is enabled (1.0.0 -> 0.9.0)."},
      {"same version other channel", "1.0.0", "stable", "beta", true, {full("1.0.0", "same")}, {},
       CheckCase::Found, "same", {}, {}, true,
       "Latest remote release is the same version of a different channel, and downgrade is "
       "enabled (1.0.0 -> 1.0.0, stable -> beta)."},
      {"same version other channel without permission", "1.0.0", "stable", "beta", false,
       {full("1.0.0", "same")}, {}, CheckCase::UpToDate, ""},
      {"empty memorized channel differs from the default", "1.0.0", "", {}, true,
       {full("1.0.0", "same")}, {}, CheckCase::Found, "same", {}, {}, true,
       "Latest remote release is the same version of a different channel, and downgrade is "
       "enabled (1.0.0 -> 1.0.0,  -> linux)."},
      {"explicit channel equal to memorized", "1.0.0", "beta", "beta", true,
       {full("1.0.0", "same")}, {}, CheckCase::UpToDate, ""},
      {"build metadata makes it newer", "1.0.0+a", "stable", {}, false, {full("1.0.0+b", "b")}, {},
       CheckCase::Found, "b", {}, {}, false,
       "Found newer remote release available (1.0.0+a -> 1.0.0+b)."},
      {"deltas sorted from the base", "1.0.0", "stable", {}, false,
       {full("1.2.0", "full-1.2.0"), delta("1.2.0", "d-1.2.0"), delta("1.1.0", "d-1.1.0")},
       {{"App-1.0.0-full.nupkg", "1.0.0"}}, CheckCase::Found, "full-1.2.0",
       "App-1.0.0-full.nupkg", {"d-1.1.0", "d-1.2.0"}, false,
       "Found 2 delta updates between 1.0.0 and 1.2.0."},
      {"no delta of the release", "1.0.0", "stable", {}, false,
       {full("1.2.0", "full-1.2.0"), delta("1.1.0", "d-1.1.0")},
       {{"App-1.0.0-full.nupkg", "1.0.0"}}, CheckCase::Found, "full-1.2.0", {}, {}, false,
       "No matching delta update found for release 1.2.0, so deltas will be disabled."},
      {"base already at the release", "1.1.0", "stable", {}, false,
       {full("1.2.0", "full-1.2.0"), delta("1.2.0", "d-1.2.0")},
       {{"App-1.2.0-full.nupkg", "1.2.0"}}, CheckCase::Found, "full-1.2.0",
       "App-1.2.0-full.nupkg", {}, false, "Found 0 delta updates between 1.2.0 and 1.2.0."},
      {"newest local package is the base, last of equals", "1.0.0", "stable", {}, false,
       {full("1.3.0", "full-1.3.0"), delta("1.3.0", "d-1.3.0"), delta("1.0.0", "d-1.0.0"),
        delta("1.2.0", "d-1.2.0a", "DELTA"), delta("1.4.0", "d-1.4.0"),
        delta("1.2.0", "d-1.2.0b"), delta("1.1.5", "d-1.1.5"), full("1.1.0", "full-1.1.0")},
       {{"a-1.1.0-full.nupkg", "1.1.0"}, {"b-0.9.0-full.nupkg", "0.9.0"},
        {"c-1.1.0-full.nupkg", "1.1.0"}, {"d-1.1.0-delta.nupkg", "1.2.0"}},
       CheckCase::Found, "full-1.3.0", "c-1.1.0-full.nupkg",
       {"d-1.1.5", "d-1.2.0a", "d-1.2.0b", "d-1.3.0"}, false,
       "Found 4 delta updates between 1.1.0 and 1.3.0."},
  };
}

// Each case builds its own install and manager and writes its local packages. It then runs one
// check and compares the outcome and, when given, one decisive info line.
TEST(UpdateManagerCheck, FeedsAgainstInstalledVersions) {
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    CheckSetup setup(app_fields(c.installed, c.memorized),
                     ManagerOptions{c.explicit_channel, c.allow_downgrade}, c.assets);
    ASSERT_TRUE(setup.manager);
    for (const auto& [file, version] : c.local) setup.add_local_package(file, version);
    LogCapture capture(log::Level::Info);
    Result<CheckOutcome> outcome = setup.manager->check_for_updates();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    switch (c.outcome) {
      case CheckCase::NoRemote:
        EXPECT_TRUE(std::holds_alternative<NoRemoteRelease>(*outcome));
        break;
      case CheckCase::UpToDate:
        EXPECT_TRUE(std::holds_alternative<UpToDate>(*outcome));
        break;
      case CheckCase::Found: {
        // get_if returns null for any other alternative; the ASSERT then ends the whole test,
        // skipping the later cases.
        const UpdateFound* found = std::get_if<UpdateFound>(&*outcome);
        ASSERT_NE(found, nullptr);
        const UpdateInfo& info = found->info;
        EXPECT_EQ(info.TargetAsset.FileName, c.target);
        EXPECT_EQ(info.Downgrade, c.downgrade);
        // Whether a base exists is compared first; file names are compared only when both sides
        // have one.
        EXPECT_EQ(info.BaseAsset.has_value(), c.base.has_value());
        if (info.BaseAsset && c.base) {
          EXPECT_EQ(info.BaseAsset->FileName, *c.base);
        }
        std::vector<std::string> deltas;
        for (const QuaystepAsset& d : info.DeltaAssets) deltas.push_back(d.FileName);
        EXPECT_EQ(deltas, c.deltas);
        break;
      }
    }
    const std::vector<std::string> messages = capture.messages(kTarget);
    if (!c.info_line.empty()) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), c.info_line), messages.end());
    }
    // The channel is chosen when the feed is fetched and again for the check.
    const auto chosen = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("Chosen channel for updates: ");
    });
    EXPECT_EQ(chosen, 2);
  }
}

// Keeps delta file names in the order the check returned them, since tests compare order as well
// as contents.
std::vector<std::string> delta_names(const UpdateInfo& info) {
  std::vector<std::string> names;
  for (const QuaystepAsset& d : info.DeltaAssets) names.push_back(d.FileName);
  return names;
}

// Deltas older than 1.0.0, more than the check keeps while reading.
std::vector<QuaystepAsset> old_deltas() {
  // Index i becomes version 0.(i/100).(i%100); for example i = 1234 gives "0.12.34". So all 10,000
  // versions are distinct and below 1.0.0, the lowest base used here.
  std::vector<QuaystepAsset> assets;
  for (int i = 0; i < 10'000; ++i) {
    const std::string version = "0." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    assets.push_back(feed_asset(version, "Delta", "old-" + version));
  }
  return assets;
}

// A feed with more deltas than the check keeps while reading chooses as one
// with few; read in place or from records, with the base at the installed
// version (the deltas below it are dropped while reading) or below it (the
// feed is read again for the deltas).
TEST(UpdateManagerCheck, ManyDeltasChooseAsFew) {
  // Each insert shifts later positions. The full 2.0.0 put at the front moves every delta one on,
  // so the wanted deltas sit among thousands of old ones, with types "DELTA", "Delta" and "delta".
  std::vector<QuaystepAsset> assets = old_deltas();
  assets.insert(assets.begin() + 5'000, feed_asset("2.0.0", "DELTA", "d-2.0.0"));
  assets.insert(assets.begin() + 6'000, feed_asset("1.1.0", "Delta", "d-1.1.0"));
  assets.insert(assets.begin() + 7'000, feed_asset("1.5.0", "delta", "d-1.5.0"));
  assets.insert(assets.begin(), feed_asset("2.0.0", "Full", "full-2.0.0"));
  // A second 1.5.0 delta at the very end has a backslash and a quote in its name, to exercise
  // escaping when the feed is read as text. Equal versions keep feed order, so it follows d-1.5.0.
  assets.push_back(feed_asset("1.5.0", "Delta", "d-1.5.0\\\"escaped"));
  // Another application's deltas, among those kept and those read again.
  assets.insert(assets.begin() + 3'000,
                of_package(feed_asset("1.5.0", "Delta", "other-1"), "Other"));
  assets.push_back(of_package(feed_asset("2.0.0", "Delta", "other-2"), "Other"));
  // Installed 1.0.0 puts the base at the installed version. Installed 1.2.0 leaves the only local
  // package, 1.0.0, below it, the case where the feed is read again. Both must give the same four
  // deltas, counted from 1.0.0.
  for (const char* installed : {"1.0.0", "1.2.0"}) {
    for (const bool as_text : {false, true}) {
      SCOPED_TRACE(std::string(as_text ? "read in place" : "from records") + ", installed " +
                   installed);
      CheckSetup setup(app_fields(installed, "stable"), std::nullopt, assets);
      ASSERT_TRUE(setup.manager);
      // Setting feed_text selects the read-in-place path; without it the check works from the
      // asset records.
      if (as_text) setup.state->feed_text = manager_test::feed_json(assets);
      setup.add_local_package("App-1.0.0-full.nupkg", "1.0.0");
      LogCapture capture(log::Level::Info);
      Result<CheckOutcome> outcome = setup.manager->check_for_updates();
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      const UpdateInfo& info = std::get<UpdateFound>(*outcome).info;
      EXPECT_EQ(info.TargetAsset.FileName, "full-2.0.0");
      EXPECT_EQ(delta_names(info), (std::vector<std::string>{"d-1.1.0", "d-1.5.0",
                                                             "d-1.5.0\\\"escaped", "d-2.0.0"}));
      const std::vector<std::string> messages = capture.messages(kTarget);
      EXPECT_NE(std::ranges::find(messages, "Found 4 delta updates between 1.0.0 and 2.0.0."),
                messages.end());
    }
  }
}

// Deltas read again come from the "Assets" member that leads, as the
// release does: a delta of an earlier member is not chosen.
TEST(UpdateManagerCheck, ManyDeltasComeFromTheLeadingAssets) {
  // One wanted 2.0.0 delta follows 10,000 old ones, so this feed also holds more deltas than the
  // check keeps while reading.
  std::vector<QuaystepAsset> assets = old_deltas();
  assets.push_back(feed_asset("2.0.0", "Delta", "d-2.0.0"));
  assets.insert(assets.begin(), feed_asset("2.0.0", "Full", "full-2.0.0"));
  const std::string leading = manager_test::feed_json(assets);
  const std::string earlier =
      manager_test::feed_json({feed_asset("1.5.0", "Delta", "d-1.5.0")});
  // "assets" follows "Assets" in byte order, so it leads wherever it stands.
  const std::string text = "{\"Assets\":" + earlier.substr(10, earlier.size() - 11) +
                           ",\"assets\":" + leading.substr(10, leading.size() - 11) + "}";
  CheckSetup setup(app_fields("1.0.0", "stable"), std::nullopt, assets);
  ASSERT_TRUE(setup.manager);
  // The check reads this two-member text; only d-2.0.0 from the leading member is expected, never
  // d-1.5.0 from the earlier one.
  setup.state->feed_text = text;
  setup.add_local_package("App-1.0.0-full.nupkg", "1.0.0");
  Result<CheckOutcome> outcome = setup.manager->check_for_updates();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(delta_names(std::get<UpdateFound>(*outcome).info),
            std::vector<std::string>{"d-2.0.0"});
}

// A debug capture records each step: the channel line twice, one line per usable full release in
// feed order (the "1.1" asset gets none), the latest release, the decision and the delta count.
TEST(UpdateManagerCheck, LogsEveryStepOfADeltaSelection) {
  CheckSetup setup(app_fields("1.0.0", "stable"), std::nullopt,
                   {feed_asset("1.2.0", "Full", "App-1.2.0-full.nupkg"),
                    feed_asset("1.2.0", "Delta", "App-1.2.0-delta.nupkg"),
                    feed_asset("1.1.0", "Full", "App-1.1.0-full.nupkg"),
                    feed_asset("1.1", "Full", "ignored")});
  ASSERT_TRUE(setup.manager);
  setup.add_local_package("App-1.0.0-full.nupkg", "1.0.0");
  fs::create_directories(setup.tree.packages());
  manager_test::write_file_or_die(setup.tree.packages() / ".betaId", "id");
  LogCapture capture(log::Level::Debug);
  Result<CheckOutcome> outcome = setup.manager->check_for_updates();
  ASSERT_TRUE(outcome);
  const std::string chosen =
      "Chosen channel for updates: \"stable\" (explicit=None, memorized=\"stable\")";
  const std::vector<LogLine> expected = {
      {log::Level::Info, kTarget, chosen},
      {log::Level::Info, kTarget, chosen},
      {log::Level::Debug, kTarget, "Found full release: App-1.2.0-full.nupkg (1.2.0)."},
      {log::Level::Debug, kTarget, "Found full release: App-1.1.0-full.nupkg (1.1.0)."},
      {log::Level::Debug, kTarget, "Latest remote release: App-1.2.0-full.nupkg (1.2.0)."},
      {log::Level::Info, kTarget, "Found newer remote release available (1.0.0 -> 1.2.0)."},
      {log::Level::Info, kTarget, "Found 1 delta updates between 1.0.0 and 1.2.0."},
  };
  std::vector<LogLine> manager_lines;
  for (const LogLine& line : capture.lines()) {
    // Only the manager's target is compared, so other components may log freely during the check.
    if (line.target == kTarget) manager_lines.push_back(line);
  }
  EXPECT_EQ(manager_lines, expected);

  const UpdateInfo& info = std::get<UpdateFound>(*outcome).info;
  ASSERT_TRUE(info.BaseAsset);
  // The base is described exactly as local_path_to_asset describes the local file from its own
  // manifest. Target and delta are the feed's records, unchanged.
  const QuaystepAsset expected_base = local_path_to_asset(
      *load_bundle_from_file(setup.tree.packages() / "App-1.0.0-full.nupkg")->read_manifest(),
      setup.tree.packages() / "App-1.0.0-full.nupkg");
  EXPECT_EQ(*info.BaseAsset, expected_base);
  EXPECT_EQ(info.TargetAsset, setup.state->feed->Assets[0]);
  EXPECT_EQ(info.DeltaAssets, std::vector<QuaystepAsset>{setup.state->feed->Assets[1]});
}

// Assets of another package id are as if the feed did not list them, however
// new, in every step of the check; so is a local package of another id.
struct ForeignCase {
  const char* name;
  std::vector<QuaystepAsset> assets;
  std::vector<std::pair<std::string, std::string>> local;  // file name, package id (at 1.1.0)
  std::optional<std::string> target;  // nullopt: NoRemoteRelease
  std::optional<std::string> base = {};
  std::vector<std::string> deltas = {};
  // The count that the single "Skipped" summary line must report; 0 means no such line.
  std::size_t skipped = 0;
};

// File names spell out the id, so full("9.0.0", "Other") gives "Other-9.0.0-full" of package
// "Other". The id test is exact: "app", "" and "App " are all foreign. A foreign delta at the
// release's version provides no deltas, and a foreign local package, though newer at 1.1.0, is
// never the base.
std::vector<ForeignCase> foreign_cases() {
  const auto full = [](const std::string& v, const std::string& id) {
    return of_package(feed_asset(v, "Full", id + "-" + v + "-full"), id);
  };
  const auto delta = [](const std::string& v, const std::string& id) {
    return of_package(feed_asset(v, "Delta", id + "-" + v + "-delta"), id);
  };
  return {
      {"a newer release of another id", {full("1.1.0", "App"), full("9.0.0", "Other")}, {},
       "App-1.1.0-full", {}, {}, 1},
      {"ids differ in letter case or are empty",
       {full("1.1.0", "App"), full("9.0.0", "app"), full("8.0.0", ""), full("7.0.0", "App ")},
       {}, "App-1.1.0-full", {}, {}, 3},
      {"only other ids", {full("9.0.0", "Other"), delta("9.0.0", "Other")}, {}, std::nullopt,
       {}, {}, 2},
      {"another id's delta of the release does not count",
       {full("1.2.0", "App"), delta("1.2.0", "Other"), delta("1.1.0", "App")},
       {{"App-1.0.0-full.nupkg", "App"}}, "App-1.2.0-full", {}, {}, 1},
      {"deltas of another id are not chosen",
       {full("1.2.0", "App"), delta("1.2.0", "App"), delta("1.1.0", "Other"),
        delta("1.2.0", "Other")},
       {{"App-1.0.0-full.nupkg", "App"}}, "App-1.2.0-full", "App-1.0.0-full.nupkg",
       {"App-1.2.0-delta"}, 2},
      {"a newer local package of another id is no base",
       {full("1.2.0", "App"), delta("1.2.0", "App"), delta("1.1.0", "App")},
       {{"App-1.0.0-full.nupkg", "App"}, {"Other-1.1.0-full.nupkg", "Other"}}, "App-1.2.0-full",
       "App-1.0.0-full.nupkg", {"App-1.1.0-delta", "App-1.2.0-delta"}, 0},
      {"no base when every local package is another id's",
       {full("1.2.0", "App"), delta("1.2.0", "App")}, {{"Other-1.1.0-full.nupkg", "Other"}},
       "App-1.2.0-full", {}, {}, 0},
  };
}

TEST(UpdateManagerCheck, AssetsOfAnotherPackageIdAreAsIfAbsent) {
  for (const ForeignCase& c : foreign_cases()) {
    for (const bool as_text : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_text ? ", read in place" : ", from records"));
      // Downgrade is allowed, so that permission plays no part in which assets are left out; the
      // release found must still be App's and not a downgrade.
      CheckSetup setup(app_fields("1.0.0", "stable"), ManagerOptions{{}, true}, c.assets);
      ASSERT_TRUE(setup.manager);
      if (as_text) setup.state->feed_text = manager_test::feed_json(c.assets);
      for (const auto& [file, id] : c.local) {
        // App's local packages are real full packages at the installed 1.0.0. Other ids get a
        // package at 1.1.0 with only the id changed.
        if (id == "App") {
          setup.add_local_package(file, "1.0.0");
          continue;
        }
        testing::ManifestFields fields = app_fields("1.1.0");
        fields.id = id;
        manager_test::write_file_or_die(setup.tree.packages() / file,
                                        testing::full_package(fields));
      }
      LogCapture capture(log::Level::Info);
      Result<CheckOutcome> outcome = setup.manager->check_for_updates();
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      if (!c.target) {
        EXPECT_TRUE(std::holds_alternative<NoRemoteRelease>(*outcome));
      } else {
        const UpdateFound* found = std::get_if<UpdateFound>(&*outcome);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->info.TargetAsset.FileName, *c.target);
        EXPECT_EQ(found->info.TargetAsset.PackageId, "App");
        EXPECT_FALSE(found->info.Downgrade);
        ASSERT_EQ(found->info.BaseAsset.has_value(), c.base.has_value());
        if (c.base) {
          EXPECT_EQ(found->info.BaseAsset->FileName, *c.base);
        }
        EXPECT_EQ(delta_names(found->info), c.deltas);
      }
      const std::vector<std::string> messages = capture.messages(kTarget);
      const auto skipped = std::ranges::count_if(
          messages, [](const std::string& m) { return m.starts_with("Skipped "); });
      // However many assets are skipped, one summary line reports them, and none is written when
      // nothing was skipped.
      EXPECT_EQ(skipped, c.skipped == 0 ? 0 : 1);
      if (c.skipped > 0) {
        EXPECT_NE(std::ranges::find(messages, "Skipped " + std::to_string(c.skipped) +
                                                  " assets of the feed whose PackageId is not "
                                                  "the installed id \"App\"."),
                  messages.end());
      }
    }
  }
}

// The asset takes id, version (pre-release and build metadata kept), type Full and both notes from
// the manifest. The file name comes from the path and the size from the file's length. SHA256
// stays at its default.
TEST(LocalPathToAsset, DescribesTheFileFromItsManifest) {
  TempDir dir;
  const std::string bytes = manager_test::full_package_bytes("2.0.0-rc.1+7");
  const fs::path path = dir.path() / "App-2.0.0-full.nupkg";
  manager_test::write_file_or_die(path, bytes);
  Result<Manifest> manifest = load_bundle_from_file(path)->read_manifest();
  ASSERT_TRUE(manifest);

  QuaystepAsset expected;
  expected.PackageId = "App";
  expected.Version = "2.0.0-rc.1+7";
  expected.Type = "Full";
  expected.FileName = "App-2.0.0-full.nupkg";
  expected.Size = bytes.size();
  expected.NotesMarkdown = "notes for 2.0.0-rc.1+7";
  expected.NotesHtml = "<p>notes for 2.0.0-rc.1+7</p>";
  EXPECT_EQ(local_path_to_asset(*manifest, path), expected);

  // An unreadable length is 0, and a name that is not UTF-8 is made readable.
  expected.FileName = "gone-\xEF\xBF\xBD.nupkg";
  expected.Size = 0;
  // No file exists at this path, so only the name and a zero size come from the path; everything
  // else still comes from the manifest passed in.
  EXPECT_EQ(local_path_to_asset(*manifest, dir.path() / "gone-\xFF.nupkg"), expected);
}

// Accepted names may hold spaces, valid multi-byte UTF-8, ".." after other characters, and
// ".partial" before the extension. Refused are empty and dot names, any slash, NUL, a leading dot,
// a ".partial" ending, backslash, tab, newline, and the other control bytes listed.
TEST(PlainFileName, RefusesWhatCouldLeaveTheDirectoryOrReachOurOwnFiles) {
  for (const std::string_view name :
       {"App-1.0.0-full.nupkg", "a b", "x..", "App 1.0.nupkg", "\xc3\xa9.nupkg", "x.partial.nupkg",
        "\xc2\xa0.nupkg"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/abs"), std::string_view("../up"),
        std::string_view("dir/"), std::string_view("a\0b", 3),
        // our own files, hidden names, downloads in progress
        std::string_view(".betaId"), std::string_view(".quaystep_lock"),
        std::string_view(".hidden"), std::string_view("..x"), std::string_view("x.partial"),
        // what a file system and a URL read differently
        std::string_view("a\\b"), std::string_view("a\tb"), std::string_view("a\nb"),
        std::string_view("a\x7f"), std::string_view("a\xc2\x80"), std::string_view("a\xc2\x9f")}) {
    EXPECT_FALSE(is_plain_file_name(name)) << debug_quote(name);
    // package_path refuses each of the same names, and its error message embeds the name as
    // debug_quote renders it.
    Result<fs::path> path = package_path("/p", name);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().to_string(), "This update package is invalid: the file name " +
                                            debug_quote(name) + " is not a plain file name.");
  }
}

}  // namespace
}  // namespace quaystep
