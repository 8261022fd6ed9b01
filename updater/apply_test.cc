// UpdateNix "apply" run as the engine runs it: it waits for a live process,
// then replaces the AppImage and starts the new one with the arguments and
// QUAYSTEP_RESTART (and no trace of its own private copy in the
// environment); it keeps working when the folder it was started from is
// gone; on failure it keeps and restarts the old AppImage with
// QUAYSTEP_UPDATE_FAILED instead, and says why in its exit status and log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "engine/sources.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/package_builder.h"
#include "testing/temp_dir.h"
#include "updater/log_file.h"
#include "updater/status.h"

namespace quaystep::updater {
namespace {

namespace fs = std::filesystem;
using manager_test::wait_until;
using testing::read_file;
using testing::TempDir;

constexpr auto kBound = std::chrono::seconds(30);

// An application that, when started, writes who it is, its arguments, its
// working folder and what it sees of the restart marker to `report`.
std::string app_script(const std::string& name, const fs::path& report) {
  return "#!/bin/sh\n{ echo '" + name + "'; pwd; echo \"restart=${QUAYSTEP_RESTART-unset}\"; " +
         "echo \"failed=${QUAYSTEP_UPDATE_FAILED-unset}\"; " +
         "echo \"marker=${UPDATENIX_PRIVATE_COPY-unset}\"; echo \"ld=${LD_LIBRARY_PATH-unset}\"; for a in \"$@\"; do echo \"$a\"; done; }" +
         " > '" + report.native() + ".tmp' && mv '" + report.native() + ".tmp' '" +
         report.native() + "'\n";
}

// A process that runs until end() is called: the application the updater
// waits for.
class Waited {
 public:
  Waited() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_[1]);
      char byte;
      [[maybe_unused]] ssize_t n = ::read(pipe_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(pipe_[0]);
  }
  ~Waited() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pipe_[1] < 0) return;
    ::close(pipe_[1]);
    pipe_[1] = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

int exit_status(pid_t pid) { return testing::wait_child(pid, kBound).value_or(-1); }

pid_t spawn(const fs::path& program, const std::vector<std::string>& args) {
  return testing::start_child(program, args);
}

class UpdaterApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(opt_);
    fs::create_directories(packages_);
    fs::create_directories(mount_);
    ASSERT_TRUE(testing::write_file(root_, app_script("old", report_)));
    fs::permissions(root_, fs::perms(0755));
    testing::ManifestFields fields;
    fields.id = "App";
    fields.version = "1.2.0";
    new_appimage_ = app_script("new", report_);
    ASSERT_TRUE(testing::write_file(
        package_, testing::full_package(fields, {{"lib/app/App.AppImage", new_appimage_}})));
    // The updater as the AppImage mount holds it.
    fs::copy_file(QUAYSTEP_UPDATER_PATH, mount_ / "UpdateNix");
  }

  std::vector<std::string> command(pid_t pid, const std::vector<std::string>& extra = {},
                                   const std::vector<std::string>& restart_args = {}) const {
    std::vector<std::string> args = {"apply", "--package", package_.native(), "--waitPid",
                                     std::to_string(pid)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(),
                {"--root", root_.native(), "--packageDir", packages_.native(), "--id", "App"});
    if (!restart_args.empty()) {
      args.push_back("--");
      args.insert(args.end(), restart_args.begin(), restart_args.end());
    }
    return args;
  }

  std::string log() const { return read_file(packages_ / kLogFileName); }

  TempDir dir_;
  fs::path opt_ = dir_.path() / "opt";
  fs::path mount_ = dir_.path() / "mount" / "usr" / "bin";
  fs::path root_ = opt_ / "App.AppImage";
  fs::path packages_ = dir_.path() / "packages";
  fs::path package_ = packages_ / "App-1.2.0-full.nupkg";
  fs::path report_ = dir_.path() / "started";
  std::string new_appimage_;
};

TEST_F(UpdaterApplyTest, WaitsThenReplacesAndRestartsFromAPrivateCopy) {
  Waited app;
  const pid_t updater =
      spawn(mount_ / "UpdateNix", command(app.pid(), {}, {"x", "y z", ""}));
  ASSERT_TRUE(wait_until([&] { return log().find("once process") != std::string::npos; }));
  // Waiting, from a copy of its own: the mount may go away.
  std::error_code ec;
  EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(updater) + "/exe", ec)
                  .native()
                  .starts_with("/memfd:"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(updater) + "/cwd", ec), "/");
  fs::remove_all(dir_.path() / "mount");
  EXPECT_EQ(read_file(root_), app_script("old", report_));

  app.end();
  EXPECT_EQ(exit_status(updater), kApplied) << log();
  EXPECT_EQ(read_file(root_), new_appimage_);
  EXPECT_EQ(fs::status(root_).permissions(), fs::perms(0755));
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_); }));
  // The test's own working folder: the application's, read while it ran.
  EXPECT_EQ(read_file(report_),
            "new\n" + fs::current_path().native() +
                "\nrestart=true\nfailed=unset\nmarker=unset\nld=unset\nx\ny z\n\n");
  EXPECT_NE(log().find("has ended (pidfd)"), std::string::npos) << log();
}

// The restarted application learns how it went from its environment alone:
// the old one after a failure sees the status and no restart marker, even
// when the application that started the updater still held one.
TEST_F(UpdaterApplyTest, FailureKeepsAndRestartsTheOldAppImage) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> extra;
    int status;
    const char* started;  // the report's first line; empty: nothing started
    const char* logged;
  };
  testing::ManifestFields other;
  other.id = "Other";
  other.version = "1.2.0";
  testing::ManifestFields same = other;
  same.id = "App";
  const Case cases[] = {
      {"damaged package", [&] { ASSERT_TRUE(testing::write_file(package_, "not a zip")); }, {},
       kPackageUnusable, "old", "is not a ZIP archive"},
      {"package of another application",
       [&] {
         ASSERT_TRUE(testing::write_file(
             package_, testing::full_package(other, {{"lib/app/App.AppImage", new_appimage_}})));
       },
       {}, kPackageUnusable, "old", "is for \"Other\", not for \"App\""},
      {"folder package",
       [&] {
         ASSERT_TRUE(testing::write_file(
             package_,
             testing::full_package(same, {{"lib/app/run", "x"}, {"lib/app/lib/a.so", "y"}})));
       },
       {}, kPackageUnusable, "old", "holds no lib/app/*.AppImage entry"},
      {"damaged package, no restart",
       [&] { ASSERT_TRUE(testing::write_file(package_, "not a zip")); }, {"--norestart"},
       kPackageUnusable, "", "is not a ZIP archive"},
      {"no restart", [] {}, {"--norestart", "--silent"}, kApplied, "", "installed"},
      {"new AppImage cannot start (old mode not executable)",
       [&] { fs::permissions(root_, fs::perms(0644)); }, {}, kRestartFailed, "",
       "cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "mount");
    SetUp();  // fresh files for each case
    fs::remove(report_);
    fs::remove(packages_ / kLogFileName);
    c.prepare();
    const std::string before = read_file(root_);
    pid_t updater;
    {
      Waited app;
      ::setenv("QUAYSTEP_RESTART", "true", 1);  // as an application that never read it
      ::setenv("QUAYSTEP_UPDATE_FAILED", "9", 1);
      updater = spawn(mount_ / "UpdateNix", command(app.pid(), c.extra));
      ::unsetenv("QUAYSTEP_RESTART");
      ::unsetenv("QUAYSTEP_UPDATE_FAILED");
    }
    EXPECT_EQ(exit_status(updater), c.status) << log();
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    if (c.status == kPackageUnusable) {
      EXPECT_EQ(read_file(root_), before);
    }
    if (*c.started != '\0') {
      ASSERT_TRUE(wait_until([&] { return fs::exists(report_); }));
      EXPECT_TRUE(read_file(report_).starts_with(std::string(c.started) + "\n"));
      const std::string signal = c.status == kApplied
                                     ? "restart=true\nfailed=unset\n"
                                     : "restart=unset\nfailed=" + std::to_string(c.status) + "\n";
      EXPECT_NE(read_file(report_).find(signal), std::string::npos) << read_file(report_);
    } else {
      EXPECT_FALSE(fs::exists(report_));
    }
  }
}

// The whole hand-over: the engine starts the updater it finds beside the
// application and ends the process; the updater replaces the AppImage and
// starts it with the arguments.
TEST_F(UpdaterApplyTest, EngineHandsOverAndTheNewAppImageStarts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::ManifestFields installed;
  installed.id = "App";
  installed.version = "1.0.0";
  ASSERT_TRUE(testing::write_file(mount_ / "sq.version", testing::manifest_xml(installed)));
  QuaystepLocatorConfig config;
  config.appimage_path = root_;
  config.update_path = mount_ / "UpdateNix";
  config.packages_dir = packages_;
  config.manifest_file = mount_ / "sq.version";
  config.bin_dir = mount_;
  Result<UpdateManager> manager = UpdateManager::create(NoneSource{}, std::nullopt, config);
  ASSERT_TRUE(manager) << manager.error().to_string();
  const QuaystepAsset asset = local_path_to_asset(manager->locator().get_manifest(), package_);

  EXPECT_EXIT(
      {
        Result<void> started = manager->apply_updates_and_restart_with_args(asset, {"again"});
        std::_Exit(started ? 2 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(report_); })) << log();
  EXPECT_EQ(read_file(root_), new_appimage_);
  const std::string report = read_file(report_);
  EXPECT_TRUE(report.starts_with("new\n")) << report;
  EXPECT_TRUE(report.ends_with("restart=true\nfailed=unset\nmarker=unset\nld=unset\nagain\n"))
      << report;
}

TEST_F(UpdaterApplyTest, MalformedCommandLineDoesNothing) {
  const pid_t updater = spawn(QUAYSTEP_UPDATER_PATH, {"apply", "--package", package_.native()});
  EXPECT_EQ(exit_status(updater), kUsage);
  EXPECT_EQ(read_file(root_), app_script("old", report_));
  EXPECT_FALSE(fs::exists(packages_ / kLogFileName));
}

}  // namespace
}  // namespace quaystep::updater
