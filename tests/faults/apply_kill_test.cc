// UpdateNix "apply" killed (SIGKILL) at random moments while it replaces an
// AppImage. Whatever moment it dies at, the file at "--root" must be
// byte-identical to the old or the new AppImage, still executable and
// starting as that release, and the next, unkilled run must install the new
// one and leave no temporary file behind. Both are real AppImages (our
// runtime and a squashfs image with several MiB that do not compress, so
// the copy spans many writes), started through FUSE where this process may
// mount, else extract-and-run; the test prints which.
//
// The moments are chosen by events, not timers: each trial kills the
// updater after a random number of file events (creation, writes, mode
// change, close, rename) in the AppImage's folder, counted with inotify; the
// range comes from one unkilled run. Zero kills it as soon as it started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/package_builder.h"
#include "testing/real_appimage.h"
#include "testing/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using fault_test::kBound;
using testing::read_file;

constexpr int kTrials = 24;
constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

// A child that has ended but is not yet reaped: its pid cannot be reused,
// so every run of the updater may wait for it and finds it ended.
class EndedProcess {
 public:
  EndedProcess() {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  ~EndedProcess() { ::waitpid(pid_, nullptr, 0); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ApplyKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(opt_);
    fs::create_directories(packages_);
    testing::ManifestFields fields;
    fields.id = "App";
    fields.version = "1.2.0";
    ASSERT_TRUE(testing::write_file(
        package_, testing::full_package(fields, {{"lib/app/App.AppImage", new_,
                                                  testing::Compression::Stored}})));
    put_old();
  }

  void put_old() {
    const fs::path temporary = dir_.path() / "old.tmp";
    ASSERT_TRUE(testing::write_file(temporary, old_));
    fs::permissions(temporary, fs::perms(0755));
    fs::rename(temporary, root_);
  }

  pid_t start_updater() {
    return testing::start_child(
        QUAYSTEP_UPDATER_PATH,
        {"apply", "--package", package_.native(), "--waitPid", std::to_string(waited_.pid()),
         "--silent", "--norestart", "--root", root_.native(), "--packageDir", packages_.native(),
         "--id", "App"});
  }

  struct Run {
    int events = 0;               // file events seen in the AppImage's folder
    bool killed_mid_run = false;  // killed after its first file event, before it ended
  };

  // Runs the updater and kills it after `kill_after` file events in the
  // AppImage's folder (never, when nothing).
  Run run(std::optional<int> kill_after) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, opt_.c_str(), kEvents), 0);
    const pid_t updater = start_updater();
    EXPECT_GT(updater, 0);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, updater, 0));
    Run result;
    std::optional<int> events_at_kill;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (kill_after && result.events >= *kill_after && !events_at_kill) {
        ::kill(updater, SIGKILL);
        events_at_kill = result.events;
      }
      pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          ++result.events;
        }
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    const std::optional<int> status = testing::wait_child_status(updater, kBound);
    ::close(ended);
    ::close(watch);
    EXPECT_TRUE(status);
    if (!events_at_kill) {
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << read_file(packages_ / "UpdateNix.log");
    }
    // Dead of the kill, so it had not ended; after an event, so it had begun.
    result.killed_mid_run = events_at_kill.value_or(0) > 0 && status &&
                            WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
    return result;
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(opt_)) {
      if (entry.path() != root_) names.push_back(entry.path().filename());
    }
    return names;
  }

  testing::TempDir dir_;
  fs::path opt_ = dir_.path() / "opt";
  fs::path root_ = opt_ / "App.AppImage";
  fs::path packages_ = dir_.path() / "packages";
  fs::path package_ = packages_ / "App-1.2.0-full.nupkg";
  fs::path tmp_ = dir_.path() / "tmp";
  std::string old_ = testing::fixture_appimage("old release", 5 << 20);
  std::string new_ = testing::fixture_appimage("new release", 6 << 20);
  EndedProcess waited_;
};

TEST_F(ApplyKillTest, AppImageIsAlwaysTheOldOrTheNewOneAndExecutable) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::printf("apply kill trials: %s; AppImages run %s\n", fault_test::seed_note(seed).c_str(),
              testing::appimage_way().c_str());
  fs::create_directories(tmp_);
  std::mt19937 random(seed);

  const int total = run(std::nullopt).events;
  ASSERT_EQ(read_file(root_), new_);
  ASSERT_GT(total, 3) << "too few file events to choose moments from";

  int killed_mid_run = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    put_old();
    const int kill_after = static_cast<int>(fault_test::draw(random, 0, static_cast<std::size_t>(total)));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " +
                 std::to_string(kill_after) + " of " + std::to_string(total) + " events");
    killed_mid_run += run(kill_after).killed_mid_run;
    const std::string now = read_file(root_);
    EXPECT_TRUE(now == old_ || now == new_) << "the AppImage is neither version";
    EXPECT_EQ(fs::status(root_).permissions(), fs::perms(0755));
    EXPECT_EQ(testing::run_fixture_appimage(root_, tmp_), now == new_ ? "new release\n" : "old release\n");

    run(std::nullopt);
    EXPECT_EQ(read_file(root_), new_);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) return;
  }
  std::printf("apply kill trials: %d of %d killed mid-run\n", killed_mid_run, kTrials);
  // Most moments fall inside a run; kills that always came before the
  // updater began or after it ended would prove nothing.
  EXPECT_GE(killed_mid_run, kTrials / 2);
}

}  // namespace
}  // namespace quaystep
