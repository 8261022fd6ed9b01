/*
 * Tests rollout, pull and prune by running the tool on a temporary releases folder that holds a
 * five-asset stable feed and one package file per asset. Each case resets the folder, runs one
 * command, and compares the feed's bytes and the package files left with what is expected. One
 * test checks that a signed feed is refused unless it can be signed again, and verifies the new
 * signature. The last test drives three UpdateManager installs through one release's life and
 * compares what each is offered after every step.
 */
#include "tools/quaystep/release_controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/manager.h"
#include "format/feed.h"
#include "format/rollout.h"
#include "format/signature.h"
#include "testing/manager_test_util.h"
#include "testing/tool_test_util.h"
#include "tools/quaystep/feed_json.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_text;

// Full releases 1.0.0, 1.1.0 and 1.2.0, with a delta before each of the later two; assets are
// indexed 0 to 4 in this order, so index 4 is the 1.2.0 full release and index 3 its delta.
constexpr const char* kFeed =
    "{\n"
    "  \"Assets\": [\n"
    "    {\"PackageId\": \"App\", \"Version\": \"1.0.0\", \"Type\": \"Full\", \"FileName\": \"App-1.0.0-full.nupkg\"},\n"
    "    {\"PackageId\": \"App\", \"Version\": \"1.1.0\", \"Type\": \"Delta\", \"FileName\": \"App-1.1.0-delta.nupkg\"},\n"
    "    {\"PackageId\": \"App\", \"Version\": \"1.1.0\", \"Type\": \"Full\", \"FileName\": \"App-1.1.0-full.nupkg\"},\n"
    "    {\"PackageId\": \"App\", \"Version\": \"1.2.0\", \"Type\": \"Delta\", \"FileName\": \"App-1.2.0-delta.nupkg\"},\n"
    "    {\"PackageId\": \"App\", \"Version\": \"1.2.0\", \"Type\": \"Full\", \"FileName\": \"App-1.2.0-full.nupkg\"}\n"
    "  ]\n"
    "}\n";

// Each is written with its own name as content; the tests count them to see that nothing but a
// real prune deletes a package.
const char* const kFiles[] = {"App-1.0.0-full.nupkg", "App-1.1.0-delta.nupkg",
                              "App-1.1.0-full.nupkg", "App-1.2.0-delta.nupkg",
                              "App-1.2.0-full.nupkg"};

// Replaces only the first occurrence; a missing `from` fails the running test and leaves the text
// as it was, so a mistyped pattern cannot pass unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ReleaseControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(kFeed); }
  // The folder is removed first so that files an earlier case deleted or added, such as a beta
  // feed, do not carry over.
  void reset(const std::string& feed_text) {
    fs::remove_all(releases());
    fs::create_directories(releases());
    write_text(feed(), feed_text);
    for (const char* name : kFiles) write_text(releases() / name, name);
  }
  fs::path releases() const { return dir_.path() / "releases"; }
  fs::path feed() const { return releases() / "releases.stable.json"; }
  std::pair<int, std::string> tool(const std::string& command, const std::string& options) const {
    return run_tool(command + " " + releases().string() + " --channel stable " + options);
  }
  // Only .nupkg names count, so the feed, its .sig and the lock file do not.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(releases())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".nupkg")) names.insert(name);
    }
    return names;
  }

  TempDir dir_;
};

// The end of the 1.2.0 full asset's line in kFeed; expected feeds put a Rollout member before its
// closing brace.
const std::string kFull120 =
    "\"FileName\": \"App-1.2.0-full.nupkg\"}";

TEST_F(ReleaseControlsTest, CommandsChangeOnlyWhatTheyOwn) {
  struct Case {
    std::string command;
    std::string options;
    int status;
    std::string feed;  // after the command
  };
  const std::string unchanged = kFeed;
  // The bytes rollout must write: the Rollout member on a new line, indented six spaces, after the
  // 1.2.0 full asset's FileName, with every other byte of kFeed kept.
  const auto staged = [](std::string_view json) {
    return replaced(kFeed, kFull120,
                    "\"FileName\": \"App-1.2.0-full.nupkg\",\n      \"Rollout\": " +
                        std::string(json) + "}");
  };
  // Status 1 is a version the feed lacks; 2 is a bad command line: percent over 100, two modes, no
  // mode, "1.2", a zero-day ramp, a "v" prefix, or keep 0. Resume is 0 and leaves kFeed as it is,
  // since there is no Rollout to remove.
  const Case cases[] = {
      {"rollout", "--version 1.2.0 --percent 10", 0, staged(R"({"Percent": 10})")},
      {"rollout", "--version 1.2.0 --pause", 0, staged(R"({"Percent": 0})")},
      {"rollout", "--version 1.2.0 --resume", 0, unchanged},
      {"rollout", "--version 1.2.0 --percent 101", 2, unchanged},
      {"rollout", "--version 1.2.0 --percent 10 --pause", 2, unchanged},
      {"rollout", "--version 1.2.0", 2, unchanged},
      {"rollout", "--version 1.2 --pause", 2, unchanged},
      {"rollout", "--version 1.3.0 --pause", 1, unchanged},
      {"rollout", "--version 1.1.0 --ramp 0", 2, unchanged},
      {"pull", "--version 1.1.0", 0,
       replaced(kFeed, "  ]\n}", "  ],\n  \"Withdrawn\": [\"1.1.0\"]\n}")},
      {"pull", "--version v1.1.0", 2, unchanged},
      {"prune", "--keep 1", 0, unchanged},  // a dry run
      {"prune", "--keep 0 --apply", 2, unchanged},
      {"prune", "--keep 5 --apply", 0, unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.options);
    reset(kFeed);
    auto [status, out] = tool(c.command, c.options);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(read_file(feed()), c.feed);
    // Every case leaves all five package files: "--keep 1" alone is a dry run and "--keep 5" keeps
    // everything.
    EXPECT_EQ(files().size(), std::size(kFiles));
  }

  // A ramp starts now; resuming removes the member again.
  reset(kFeed);
  ASSERT_EQ(tool("rollout", "--version 1.2.0 --ramp 7").first, 0);
  // The ramp's start comes from the clock, so it is checked by kind and days after reading the
  // feed back rather than by comparing bytes.
  FeedDocument document{ReceivedText(read_file(feed()))};
  std::vector<Rollout> rollouts;
  ASSERT_TRUE(document.read([&](std::size_t, const AssetView& asset) {
    rollouts.push_back(read_rollout(asset.Rollout));
  }));
  ASSERT_EQ(rollouts.size(), 5u);
  EXPECT_EQ(rollouts[4].kind, Rollout::Kind::Ramp);
  EXPECT_EQ(rollouts[4].days, 7u);
  // Index 3 is the 1.2.0 delta, which gets no Rollout member.
  EXPECT_EQ(rollouts[3].kind, Rollout::Kind::Everyone);
  ASSERT_EQ(tool("rollout", "--version 1.2.0 --resume").first, 0);
  // Resume removes the member again, restoring kFeed byte for byte.
  EXPECT_EQ(read_file(feed()), kFeed);
}

TEST_F(ReleaseControlsTest, PruneKeepsWhatInstallsStillNeed) {
  struct Case {
    const char* name;
    std::string feed;
    std::string keep;
    std::set<std::string> files;  // left in the folder
  };
  const std::string withdrawn_120 =
      replaced(kFeed, "  ]\n}", "  ],\n  \"Withdrawn\": [\"1.2.0\"]\n}");
  const std::string staged_120 = replaced(
      kFeed, kFull120, "\"FileName\": \"App-1.2.0-full.nupkg\", \"Rollout\": {\"Percent\": 5}}");
  // With keep 2, 1.2.0 and 1.1.0 stay with the delta between them, while 1.0.0 and the delta to
  // 1.1.0 go. With 1.2.0 withdrawn, keep 1 counts 1.1.0 instead. With 1.2.0 staged at 5 %,
  // installs outside its share still need 1.1.0.
  const Case cases[] = {
      {"newest and the delta to it", kFeed, "2",
       {"App-1.1.0-full.nupkg", "App-1.2.0-delta.nupkg", "App-1.2.0-full.nupkg"}},
      {"newest alone", kFeed, "1", {"App-1.2.0-full.nupkg"}},
      {"a pulled release does not count", withdrawn_120, "1",
       {"App-1.1.0-full.nupkg", "App-1.2.0-delta.nupkg", "App-1.2.0-full.nupkg"}},
      {"a staged release keeps one for everyone", staged_120, "1",
       {"App-1.1.0-full.nupkg", "App-1.2.0-delta.nupkg", "App-1.2.0-full.nupkg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.feed);
    auto [status, out] = tool("prune", "--keep " + c.keep + " --apply");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(files(), c.files);
    // The pruned feed must still parse and name exactly the files left, so feed and folder agree.
    Result<QuaystepAssetFeed> records = read_feed(read_file(feed()));
    ASSERT_TRUE(records) << records.error().to_string();
    std::set<std::string> named;
    for (const QuaystepAsset& asset : records->Assets) named.insert(asset.FileName);
    EXPECT_EQ(named, c.files);
  }

  // A file another channel's feed names stays, whatever this one drops.
  reset(kFeed);
  // The beta feed names only the 1.0.0 full package, which stable's keep 1 would otherwise delete.
  write_text(releases() / "releases.beta.json",
             R"({"Assets": [{"PackageId": "App", "Version": "1.0.0", "Type": "Full", )"
             R"("FileName": "App-1.0.0-full.nupkg"}]})");
  ASSERT_EQ(tool("prune", "--keep 1 --apply").first, 0);
  EXPECT_EQ(files(), (std::set<std::string>{"App-1.0.0-full.nupkg", "App-1.2.0-full.nupkg"}));
}

// A signed channel is changed only when it can be signed again.
TEST_F(ReleaseControlsTest, SignedFeedIsSignedAgain) {
  const fs::path key = dir_.path() / "key";
  ASSERT_EQ(run_tool("keygen --out " + key.string()).first, 0);
  ASSERT_EQ(run_tool("sign " + releases().string() + " --channel stable --key " + key.string()).first,
            0);
  const std::string signed_text = read_file(feed());
  // Without --sign, pull refuses with status 2 and leaves the signed feed untouched.
  auto [status, out] = tool("pull", "--version 1.1.0");
  EXPECT_EQ(status, 2) << out;
  EXPECT_EQ(read_file(feed()), signed_text);
  std::tie(status, out) = tool("pull", "--version 1.1.0 --sign " + key.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("signed, serial 2"), std::string::npos) << out;
  const std::string sig = read_file(feed().string() + ".sig");
  auto signatures = parse_signatures(sig);
  ASSERT_TRUE(signatures);
  auto keys = parse_public_keys(read_file(key.string() + ".pub"));
  ASSERT_TRUE(keys);
  // The .sig written again must verify against the feed as rewritten, with the public key keygen
  // wrote beside the key.
  EXPECT_TRUE(verify_signature(read_file(feed()), signatures->front(), keys->front()));
}

// One release through its life, as installs see it: staged to 10 %,
// paused, resumed to everyone, pulled, and pruned.
TEST_F(ReleaseControlsTest, ReleaseLifeAsInstallsSeeIt) {
  using manager_test::app_fields;
  using manager_test::FakeSource;
  using manager_test::InstallTree;
  // Staging ids inside and outside 10 % for 1.2.0.
  Rollout ten;
  ten.kind = Rollout::Kind::Percent;
  ten.percent = 10;
  std::string in_id, out_id;
  // Tries install-0, install-1 and so on until one id falls inside 10 % for 1.2.0 and one falls
  // outside, as judged at time 0.
  for (int i = 0; in_id.empty() || out_id.empty(); ++i) {
    const std::string id = "install-" + std::to_string(i);
    (rollout_admits(ten, cohort_point(id, "1.2.0"), 0) ? in_id : out_id) = id;
  }
  // An install has an app tree at `version`, a fake source whose shared State supplies the feed
  // text, and the manager built over both.
  struct Install {
    explicit Install(const std::string& version) : tree(app_fields(version)) {}
    InstallTree tree;
    std::shared_ptr<FakeSource::State> state = std::make_shared<FakeSource::State>();
    std::optional<UpdateManager> manager;
  };
  std::vector<std::unique_ptr<Install>> installs;
  // Two 1.0.0 installs, one inside and one outside the share, and a 1.2.0 install outside it.
  for (const auto& [version, id] : {std::pair{"1.0.0", in_id}, std::pair{"1.0.0", out_id},
                                    std::pair{"1.2.0", out_id}}) {
    auto install = std::make_unique<Install>(version);
    fs::create_directories(install->tree.packages());
    // The staging id is read from .betaId in the install's packages folder.
    write_text(install->tree.packages() / ".betaId", id);
    Result<UpdateManager> made = UpdateManager::create(FakeSource(install->state), std::nullopt,
                                                       install->tree.config());
    ASSERT_TRUE(made) << made.error().to_string();
    install->manager.emplace(std::move(*made));
    installs.push_back(std::move(install));
  }
  // What each install is offered, "-" for nothing.
  const auto offers = [&] {
    std::vector<std::string> seen;
    for (auto& install : installs) {
      // Each source is given the current feed before every check, so what is offered follows the
      // last command run.
      install->state->feed_text = read_file(feed());
      Result<CheckOutcome> outcome = install->manager->check_for_updates();
      EXPECT_TRUE(outcome) << outcome.error().to_string();
      const UpdateFound* found = outcome ? std::get_if<UpdateFound>(&*outcome) : nullptr;
      seen.push_back(found ? found->info.TargetAsset.Version +
                                 (found->info.Downgrade ? " down" : "")
                           : "-");
    }
    return seen;
  };
  using Seen = std::vector<std::string>;
  ASSERT_EQ(tool("rollout", "--version 1.2.0 --percent 10").first, 0);
  // The install inside the share gets 1.2.0, the one outside falls back to 1.1.0, and the 1.2.0
  // install sees nothing newer.
  EXPECT_EQ(offers(), (Seen{"1.2.0", "1.1.0", "-"}));
  ASSERT_EQ(tool("rollout", "--version 1.2.0 --pause").first, 0);
  // A pause writes Percent 0, so no install is inside the share any more.
  EXPECT_EQ(offers(), (Seen{"1.1.0", "1.1.0", "-"}));
  ASSERT_EQ(tool("rollout", "--version 1.2.0 --percent 100").first, 0);
  EXPECT_EQ(offers(), (Seen{"1.2.0", "1.2.0", "-"}));
  ASSERT_EQ(tool("pull", "--version 1.2.0").first, 0);
  // After the pull, the 1.2.0 install is offered a downgrade to 1.1.0, the newest release that was
  // not pulled.
  EXPECT_EQ(offers(), (Seen{"1.1.0", "1.1.0", "1.1.0 down"}));
  auto [status, out] = tool("prune", "--keep 1 --apply");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(files(), (std::set<std::string>{"App-1.1.0-full.nupkg", "App-1.2.0-delta.nupkg",
                                            "App-1.2.0-full.nupkg"}));
  // What installs are offered is unchanged by the prune.
  EXPECT_EQ(offers(), (Seen{"1.1.0", "1.1.0", "1.1.0 down"}));
}

}  // namespace
}  // namespace quaystep::tool
