// Handing packages to the updater: the exact "apply" command line, the
// failures before anything starts, and the process end with status 0 while
// other threads are still busy in the engine. Every start happens in a
// child process (a death test), since the updater waits for the process
// that started it to end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "format/semver.h"
#include "base/text.h"
#include "engine/update_not_taken.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::InstallTree;
using manager_test::read_file;
using manager_test::wait_until;
using manager_test::write_file_or_die;
using testing::LogCapture;
using testing::LogLine;
using testing::TempDir;
namespace fs = std::filesystem;

// Keeps a formatted line observable, so the sink's work is not optimised away.
std::atomic<std::size_t> g_sink_bytes{0};
void keep_line(const std::string& line) {
  g_sink_bytes.fetch_add(line.size(), std::memory_order_relaxed);
}

constexpr const char* kTarget = "quaystep::manager";

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

// Installed 1.0.0; the full 1.2.0 package waits in the packages directory.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    tree_.wrap_updater();
    package_bytes_ = manager_test::full_package_bytes("1.2.0");
    write_file_or_die(package_path(), package_bytes_);
    Result<UpdateManager> made = UpdateManager::create(NoneSource{}, std::nullopt, tree_.config());
    ASSERT_TRUE(made) << made.error().to_string();
    manager_.emplace(std::move(*made));
    asset_ = manager_test::asset_for(package_bytes_, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  }

  fs::path package_path() const { return tree_.packages() / "App-1.2.0-full.nupkg"; }
  fs::path pid_file() const { return tree_.root() / "child.pid"; }
  fs::path restarted_file() const { return tree_.root() / "restarted"; }
  fs::path installed_payload() const { return tree_.bin() / "App.AppImage"; }

  // The command line the updater recorded for the child whose id is in
  // pid_file(), with that id replaced by "PID".
  std::vector<std::string> recorded_apply() const {
    EXPECT_TRUE(wait_until([&] { return read_file(tree_.record_file()).ends_with("\n"); }));
    std::string line = read_file(tree_.record_file());
    line.pop_back();
    std::vector<std::string> args = split_tabs(line);
    const std::string pid = read_file(pid_file());
    for (std::string& arg : args) {
      if (arg == pid) arg = "PID";
    }
    return args;
  }

  // What the updater must have received before the optional separator.
  std::vector<std::string> head(bool silent, bool restart) const {
    std::vector<std::string> args = {"apply", "--package", package_path().native(), "--waitPid",
                                     "PID"};
    if (silent) args.push_back("--silent");
    if (!restart) args.push_back("--norestart");
    args.insert(args.end(), {"--root", tree_.config().appimage_path.native(), "--packageDir",
                             tree_.packages().native(), "--id", "App"});
    return args;
  }

  InstallTree tree_{app_fields("1.0.0")};
  std::string package_bytes_;
  std::optional<UpdateManager> manager_;
  QuaystepAsset asset_;
};

TEST_F(ApplyTest, UpdaterReceivesTheExactCommandLine) {
  struct Case {
    const char* name;
    bool silent;
    bool restart;
    std::vector<std::string> restart_args;
  };
  const Case cases[] = {
      {"restart, not silent, no arguments", false, true, {}},
      {"silent restart with arguments", true, true, {"x", "y z", ""}},
      {"silent exit without restart", true, false, {}},
      {"exit without restart, arguments kept", false, false, {"--flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {tree_.record_file(), restarted_file(), installed_payload()}) {
      fs::remove(p);
    }
    EXPECT_EXIT(
        {
          write_file_or_die(pid_file(), std::to_string(::getpid()));
          Result<void> started =
              manager_->unsafe_apply_updates(asset_, c.silent, c.restart, c.restart_args);
          std::exit(started ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    std::vector<std::string> expected = head(c.silent, c.restart);
    if (!c.restart_args.empty()) {
      expected.push_back("--");
      expected.insert(expected.end(), c.restart_args.begin(), c.restart_args.end());
    }
    EXPECT_EQ(recorded_apply(), expected);
    // The updater really did its work from that command line.
    if (c.restart) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(restarted_file()); }));
      std::string args_text;
      for (const std::string& arg : c.restart_args) args_text += arg + "\n";
      EXPECT_EQ(read_file(restarted_file()), args_text);
    } else {
      ASSERT_TRUE(wait_until([&] { return fs::exists(installed_payload()); }));
      EXPECT_FALSE(fs::exists(restarted_file()));
    }
    EXPECT_EQ(read_file(tree_.bin() / "sq.version"),
              testing::manifest_xml(app_fields("1.2.0")));
  }
}

TEST_F(ApplyTest, MissingPackageStartsNothing) {
  QuaystepAsset missing = asset_;
  missing.FileName = "App-9.9.9-full.nupkg";
  LogCapture capture;
  Result<void> started = manager_->unsafe_apply_updates(missing, false, true, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::FileNotFound);
  const fs::path path = tree_.packages() / "App-9.9.9-full.nupkg";
  EXPECT_EQ(started.error().to_string(), "File does not exist: " + path.native());
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{log::Level::Error, kTarget,
                                   "Package does not exist on disk: '" + debug_quote_path(path) +
                                       "'"}}));
  EXPECT_FALSE(fs::exists(tree_.record_file()));
}

TEST_F(ApplyTest, NameOutsideThePackagesDirectoryIsRefused) {
  // A file that does exist, reached through "..": still refused.
  for (const std::string& name : {std::string("../usr/bin/sq.version"), std::string(""),
                                  std::string("..")}) {
    QuaystepAsset asset = asset_;
    asset.FileName = name;
    Result<void> started = manager_->apply_updates_and_restart_with_args(asset, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::InvalidPackage);
  }
  EXPECT_FALSE(fs::exists(tree_.record_file()));
}

TEST_F(ApplyTest, MissingUpdaterKeepsTheProcessRunning) {
  fs::remove(tree_.bin() / "UpdateNix");
  Result<void> started = manager_->apply_updates_and_restart_with_args(asset_, {"x"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::Io);
  EXPECT_EQ(started.error().io_error()->kind(), IoKind::NotFound);
}

// Before anything closes, the AppImage must be replaceable; otherwise the
// caller gets an Io error naming it and why, and no updater is started.
TEST_F(ApplyTest, AppImageThatCannotBeReplacedStartsNothing) {
  const auto [cases, not_tried] = manager_test::unreplaceable_appimages_to_try();
  for (const manager_test::UnreplaceableAppImage& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir opt;
    const fs::path appimage = opt.path() / "App.AppImage";
    c.prepare(appimage);
    QuaystepLocatorConfig config = tree_.config();
    config.appimage_path = appimage;
    Result<UpdateManager> made = UpdateManager::create(NoneSource{}, std::nullopt, config);
    ASSERT_TRUE(made) << made.error().to_string();
    const UpdateManager& manager = *made;
    EXPECT_EXIT(
        {
          if (c.read_only && !testing::make_read_only(opt.path())) {
            std::fprintf(stderr, "cannot make %s read-only\n", opt.path().c_str());
            std::_Exit(2);
          }
          Result<void> started = manager.apply_updates_and_restart_with_args(asset_, {});
          const bool right = !started && started.error().kind() == ErrorKind::Io &&
                             started.error().to_string().starts_with(
                                 "IO error: Cannot update the AppImage " + appimage.native() +
                                 ": ") &&
                             started.error().to_string().find(c.why) != std::string::npos;
          if (!right && !started) std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
          std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (::geteuid() != 0 && c.read_only) fs::permissions(opt.path(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(tree_.record_file()));
  }
  if (!not_tried.empty()) GTEST_SKIP() << not_tried;
}

// The updater installs only a package with one AppImage directly under
// lib/app/. Any other (a folder package, say) is never handed to it, so the
// application is not closed for nothing, and a download of one is not kept,
// so no later start finds it pending and fails with it again.
TEST_F(ApplyTest, PackageTheUpdaterCannotInstallIsNeitherKeptNorHandedOver) {
  struct Case {
    const char* name;
    std::vector<testing::PackageEntry> payload;
    const char* why;
  };
  const Case cases[] = {
      {"folder package", {{"lib/app/lumivale", "x"}, {"lib/app/lib/libapp.so", "y"}},
       "holds no lib/app/*.AppImage entry"},
      {"AppImage below a subfolder", {{"lib/app/bin/App.AppImage", "x"}},
       "holds no lib/app/*.AppImage entry"},
      {"two AppImages", {{"lib/app/A.AppImage", "x"}, {"lib/app/B.AppImage", "y"}},
       "holds more than one AppImage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::full_package(app_fields("1.2.0"), c.payload);
    const QuaystepAsset asset = manager_test::asset_for(bytes, asset_.FileName, "1.2.0", "Full");
    const auto refused = [&](const Result<void>& result) {
      return !result && result.error().kind() == ErrorKind::InvalidPackage &&
             result.error().to_string().find(c.why) != std::string::npos;
    };

    write_file_or_die(package_path(), bytes);
    Result<void> started = manager_->unsafe_apply_updates(asset, false, true, {});
    EXPECT_TRUE(refused(started)) << (started ? "started" : started.error().to_string());
    EXPECT_FALSE(fs::exists(tree_.record_file()));

    fs::remove(package_path());
    auto state = std::make_shared<manager_test::FakeSource::State>();
    state->files[asset.FileName] = bytes;
    Result<UpdateManager> fetching =
        UpdateManager::create(manager_test::FakeSource(state), std::nullopt, tree_.config());
    ASSERT_TRUE(fetching) << fetching.error().to_string();
    UpdateInfo update;
    update.TargetAsset = asset;
    Result<void> downloaded = fetching->download_updates(update);
    EXPECT_TRUE(refused(downloaded)) << (downloaded ? "kept" : downloaded.error().to_string());
    EXPECT_EQ(state->downloads.size(), 1u);  // it was fetched, verified, then dropped
    for (const std::string& name : manager_test::listing(tree_.packages())) {
      EXPECT_FALSE(name.ends_with(".nupkg") || name.ends_with(".partial")) << name;
    }
  }
}

// A package that was installed once and left the old version running is
// not handed over again by any call, not only by the startup hooks: an app
// that asks for the update at every start would otherwise close each time.
// Another package, or the same name with other bytes, goes as usual.
TEST_F(ApplyTest, PackageThatDidNotTakeIsNotHandedOverAgain) {
  record_update_not_taken(manager_->locator(), package_path());
  Result<void> started = manager_->unsafe_apply_updates(asset_, false, true, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::InvalidPackage);
  EXPECT_NE(started.error().to_string().find("did not take: version 1.0.0 stayed installed"),
            std::string::npos)
      << started.error().to_string();
  EXPECT_FALSE(fs::exists(tree_.record_file()));

  write_file_or_die(package_path(), manager_test::full_package_bytes("1.2.1"));
  EXPECT_FALSE(is_update_not_taken(manager_->locator(), package_path()));
}

// Work that touches the engine's process-wide pieces: the logging facade,
// version and text helpers, error rendering, the locator's files, digests
// and the manager's own operations.
void touch_engine(const UpdateManager& manager, const fs::path& package,
                  const QuaystepAsset& asset) {
  (void)manager.get_practical_channel();
  (void)to_string(*parse_version("1.2.3-beta.1+build.5"));
  (void)debug_quote("a\"b\\c\n");
  (void)Error::file_not_found(package).to_string();
  (void)local_path_to_asset(manager.locator().get_manifest(), package);
  (void)verify_package_checksum(package, asset);
  (void)manager.check_for_updates();  // NoneSource: fails, after logging
  QLOG_TRACE("quaystep::test", "busy " + std::to_string(::getpid()));
}

// Runs `work` on four threads and, once each kind of work is under way,
// ends the process through apply_updates_and_restart_with_args from a fifth.
// Exit codes other than 0 name what went wrong.
void exit_while_busy(const UpdateManager& manager, const QuaystepAsset& asset,
                     const std::function<void()>& work) {
  // A sink that formats each line, as a host's would.
  log::set_sink(
      [](void*, log::Level, std::string_view target, std::string_view message) {
        const std::string line = std::string(target) + ": " + std::string(message);
        keep_line(line);
      },
      nullptr);
  log::set_max_level(log::Level::Trace);
  std::atomic<long> rounds{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        work();
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  if (!wait_until([&] { return rounds.load() >= 40; })) std::_Exit(4);
  std::thread([&] {
    Result<void> started = manager.apply_updates_and_restart_with_args(asset, {"again"});
    std::_Exit(started ? 2 : 3);  // reached only when it did not end the process
  }).join();
  std::_Exit(5);
}

TEST_F(ApplyTest, EndsTheProcessWithStatusZeroWhileOtherThreadsWork) {
  EXPECT_EXIT(
      {
        write_file_or_die(pid_file(), std::to_string(::getpid()));
        exit_while_busy(*manager_, asset_,
                        [&] { touch_engine(*manager_, package_path(), asset_); });
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(recorded_apply(), [&] {
    std::vector<std::string> args = head(false, true);
    args.insert(args.end(), {"--", "again"});
    return args;
  }());
  ASSERT_TRUE(wait_until([&] { return fs::exists(restarted_file()); }));
  EXPECT_EQ(read_file(restarted_file()), "again\n");
}

// The same with feeds fetched over HTTP and read while the process ends.
TEST_F(ApplyTest, EndsTheProcessWithStatusZeroWhileFeedsAreFetched) {
  EXPECT_EXIT(
      {
        write_file_or_die(pid_file(), std::to_string(::getpid()));
        testing::LocalHttpServer server([](testing::HttpConnection& c) {
          c.send(testing::http_response(200, "{\"Assets\":[{\"Version\":\"1.0.0\"}]}"));
        });
        const HttpSource http(server.origin());
        const Manifest app = manager_->locator().get_manifest();
        exit_while_busy(*manager_, asset_, [&] { (void)http.get_release_feed("stable", app, "id"); });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaystep
