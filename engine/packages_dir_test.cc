// The packages directory lives where every local user may create names.
// These tests play another user (nobody) who made it first, or got to
// write in it, and planted entries: nothing of theirs may be read,
// written through or handed to the updater, while the update check still
// works. The tests run as root, so ownership is all that tells users apart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "base/text.h"
#include "testing/log_capture.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using manager_test::app_fields;
using manager_test::asset_for;
using manager_test::FakeSource;
using manager_test::InstallTree;
using manager_test::read_file;
using manager_test::write_file_or_die;

constexpr uid_t kNobody = 65534;
constexpr const char* kSecret = "root-only secret";
constexpr const char* kVictim = "a file the download must not touch";

void make_dir(const fs::path& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

// Installed App 1.0.0 whose packages directory is <root>/quaystep/App/
// packages; a feed offering the full 1.2.0 package; a root-only secret and
// a victim file outside the tree of packages.
class PackagesDirTest : public ::testing::Test {
 public:  // the case tables' lambdas work on the fixture
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    set_retry_sleeper([](std::chrono::milliseconds) {});
    ::unsetenv("QUAYSTEP_RESTART");
    ::unsetenv("QUAYSTEP_FIRSTRUN");
    config_ = tree_.config();
    config_.packages_dir = shared() / "App" / "packages";
    make_dir(shared(), 01777, 0);
    write_file_or_die(secret(), kSecret);
    fs::permissions(secret(), fs::perms::owner_read | fs::perms::owner_write);
    write_file_or_die(victim(), kVictim);
    state_->feed = QuaystepAssetFeed{{target_}};
    state_->files[target_.FileName] = target_bytes_;
    tree_.wrap_updater();
  }
  void TearDown() override { set_retry_sleeper(nullptr); }

  fs::path shared() const { return tree_.root() / "quaystep"; }
  fs::path id_dir() const { return shared() / "App"; }
  fs::path packages() const { return config_.packages_dir; }
  fs::path secret() const { return tree_.root() / "secret"; }
  fs::path victim() const { return tree_.root() / "victim"; }

  // The attacks: a link to the secret as the staged id, a link to the
  // victim as the download's partial file, a package to be applied.
  void plant_in(const fs::path& dir) {
    fs::create_symlink(secret(), dir / ".betaId");
    fs::create_symlink(victim(), dir / "App-1.2.0-full.partial");
    write_file_or_die(dir / "App-9.9.9-full.nupkg", manager_test::full_package_bytes("9.9.9"));
    for (const char* name : {".betaId", "App-1.2.0-full.partial", "App-9.9.9-full.nupkg"}) {
      give_to_nobody(dir / name);
    }
  }

  UpdateManager manager() {
    Result<UpdateManager> made =
        UpdateManager::create(FakeSource(state_), std::nullopt, config_);
    if (!made) ADD_FAILURE() << made.error().to_string();
    return std::move(*made);
  }

  UpdateInfo full_update() const {
    UpdateInfo info;
    info.TargetAsset = target_;
    return info;
  }

  // Starts the application's startup work; the updater cannot start, so
  // an attempt to apply is logged instead of ending the test.
  std::vector<std::string> run_startup() {
    fs::permissions(tree_.bin() / "UpdateNix", fs::perms::owner_read | fs::perms::owner_write);
    testing::LogCapture capture;
    QuaystepApp app({});
    app.set_locator_config(config_);
    app.run();
    return capture.messages("quaystep::app");
  }

  InstallTree tree_{app_fields("1.0.0")};
  QuaystepLocatorConfig config_;
  std::shared_ptr<FakeSource::State> state_ = std::make_shared<FakeSource::State>();
  const std::string target_bytes_ = manager_test::full_package_bytes("1.2.0");
  const QuaystepAsset target_ = asset_for(target_bytes_, "App-1.2.0-full.nupkg", "1.2.0", "Full");
};

bool is_uuid_text(const std::string& id) { return id.size() == 36 && id[14] == '4'; }

TEST_F(PackagesDirTest, DirectoryOfAnotherUserIsNeverUsed) {
  const struct {
    const char* name;
    // Makes the directories and gives back where the planted entries go
    // and which directory is refused.
    std::function<std::pair<fs::path, fs::path>(PackagesDirTest&)> take_over;
  } cases[] = {
      {"packages directory made by another user",
       [](PackagesDirTest& t) {
         make_dir(t.id_dir(), 0700, 0);
         make_dir(t.packages(), 0777, kNobody);
         return std::pair{t.packages(), t.packages()};
       }},
      {"id directory made by another user",
       [](PackagesDirTest& t) {
         make_dir(t.id_dir(), 0777, kNobody);
         make_dir(t.packages(), 0777, kNobody);
         return std::pair{t.packages(), t.id_dir()};
       }},
      {"packages directory a link into another user's directory",
       [](PackagesDirTest& t) {
         make_dir(t.id_dir(), 0700, 0);
         make_dir(t.shared() / "theirs", 0777, kNobody);
         fs::create_directory_symlink(t.shared() / "theirs", t.packages());
         give_to_nobody(t.packages());
         return std::pair{t.shared() / "theirs", t.packages()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(id_dir());
    fs::remove_all(shared() / "theirs");
    const auto [planted, refused] = c.take_over(*this);
    plant_in(planted);
    const std::string refusal = "IO error: Refusing directory " + refused.string() +
                                " (owner uid 65534, mode 0777): " +
                                (fs::is_symlink(refused) ? "a symbolic link"
                                                         : "owned by another user");

    // The check works, with a fresh id of its own and a warning.
    testing::LogCapture capture;
    Result<CheckOutcome> checked = manager().check_for_updates();
    ASSERT_TRUE(checked) << checked.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UpdateFound>(*checked));
    EXPECT_FALSE(std::get<UpdateFound>(*checked).info.BaseAsset);
    const std::string sent_id = state_->feed_staged_ids.back();
    EXPECT_TRUE(is_uuid_text(sent_id)) << sent_id;
    const std::vector<std::string> locator_lines = capture.messages("quaystep::locator");
    EXPECT_NE(std::ranges::find(locator_lines, "Not using the packages directory: " + refusal),
              locator_lines.end());
    ASSERT_TRUE(manager().check_for_updates());
    EXPECT_NE(state_->feed_staged_ids.back(), sent_id);  // not persisted

    // Download and apply fail, naming the directory, its owner and mode.
    Result<void> downloaded = manager().download_updates(full_update(), std::nullopt);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind(), ErrorKind::Io);
    EXPECT_EQ(downloaded.error().to_string(), refusal);
    EXPECT_EQ(read_file(victim()), kVictim);
    EXPECT_TRUE(state_->downloads.empty());

    QuaystepAsset planted_asset = target_;
    planted_asset.FileName = "App-9.9.9-full.nupkg";
    Result<void> applied = manager().unsafe_apply_updates(planted_asset, false, true, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().to_string(), refusal);
    EXPECT_FALSE(fs::exists(tree_.record_file()));

    // The startup hooks apply nothing and delete nothing.
    for (const std::string& line : run_startup()) {
      EXPECT_FALSE(line.starts_with("QuaystepApp: Error applying pending updates")) << line;
      EXPECT_FALSE(line.starts_with("Removing old package")) << line;
    }
    EXPECT_TRUE(fs::exists(planted / "App-9.9.9-full.nupkg"));
    tree_.wrap_updater();
  }
}

// A directory of ours that was open to everybody: it is tightened, and
// what others planted while it was open is replaced or passed over.
TEST_F(PackagesDirTest, OwnDirectoryOpenToAllIsTightenedAndPlantedEntriesIgnored) {
  make_dir(id_dir(), 0700, 0);
  make_dir(packages(), 0777, 0);
  fs::create_symlink(secret(), packages() / ".betaId");
  fs::create_symlink(victim(), packages() / ".quaystep_lock");
  write_file_or_die(packages() / "App-9.9.9-full.nupkg", manager_test::full_package_bytes("9.9.9"));
  for (const char* name : {".betaId", ".quaystep_lock", "App-9.9.9-full.nupkg"}) {
    give_to_nobody(packages() / name);
  }

  testing::LogCapture capture;
  ASSERT_TRUE(manager().check_for_updates());
  const std::string id = state_->feed_staged_ids.back();
  EXPECT_TRUE(is_uuid_text(id)) << id;
  EXPECT_FALSE(fs::is_symlink(packages() / ".betaId"));
  EXPECT_EQ(read_file(packages() / ".betaId"), id);
  struct stat st {};
  ASSERT_EQ(::stat(packages().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(capture.messages("quaystep::private_dir"),
            std::vector<std::string>{"Tightened " + debug_quote_path(packages()) +
                                     " from mode 0777 to 0700"});

  for (const std::string& line : run_startup()) {
    EXPECT_FALSE(line.starts_with("QuaystepApp: Error applying pending updates")) << line;
  }
  tree_.wrap_updater();

  ASSERT_TRUE(manager().download_updates(full_update(), std::nullopt));
  EXPECT_EQ(read_file(packages() / "App-1.2.0-full.nupkg"), target_bytes_);
  EXPECT_FALSE(fs::is_symlink(packages() / ".quaystep_lock"));
  EXPECT_EQ(read_file(victim()), kVictim);
}

}  // namespace
}  // namespace quaystep
