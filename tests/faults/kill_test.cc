// The application killed (SIGKILL) in the middle of an update download, at
// random moments: on the full way, on the delta way, and on a delta way
// whose patching fails and falls back to the full package. Whatever moment
// it dies at, every file in the packages directory named like a package
// must be a complete, verified package, and the next download must succeed.
//
// The moments are chosen by events, not by timers: half of the trials kill
// the host after a random number of package bytes has been served, the
// other half after a random number of file events (creations, opens,
// closes, renames, deletions) in the packages directory, which also reaches
// the verification, patching, renaming and clean-up that follow the
// transfer. The ranges come from one unkilled run of each way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

using fault_test::kBound;
using manager_test::listing;
namespace fs = std::filesystem;

constexpr int kTrialsPerWay = 40;

// Sends SIGKILL to the host of the current trial, at most once, and never
// after the test has seen it end: a pid is only reused once it is reaped,
// so a kill can never reach another process.
class KillSwitch {
 public:
  void arm(pid_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    fired_ = false;
  }
  void fire() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0 || fired_) return;
    ::kill(pid_, SIGKILL);
    fired_ = true;
  }
  // The host has ended (and is not reaped yet). Whether it was sent a kill.
  bool disarm() {
    std::lock_guard lock(mutex_);
    pid_ = -1;
    return fired_;
  }

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  bool fired_ = false;
};

// Waits, event by event, until the host has written `length` bytes of the
// file `name` (into its partial file, or renamed already).
class WrittenWatch {
 public:
  explicit WrittenWatch(const fs::path& dir)
      : dir_(dir), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (inotify_ >= 0) ::inotify_add_watch(inotify_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  }
  ~WrittenWatch() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  WrittenWatch(const WrittenWatch&) = delete;
  WrittenWatch& operator=(const WrittenWatch&) = delete;

  bool wait(const std::string& name, std::size_t length) const {
    const fs::path partial = dir_ / fs::path(name).replace_extension("partial");
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      std::error_code ec;
      if (fs::exists(dir_ / name, ec)) return true;
      const std::uintmax_t size = fs::file_size(partial, ec);
      if (!ec && size >= length) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{inotify_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) return false;
      char buffer[4096];
      while (::read(inotify_, buffer, sizeof buffer) > 0) {
      }
    }
  }

 private:
  fs::path dir_;
  int inotify_;
};

// Package bytes the server may still send before it kills the host; no
// limit when unset. The kill comes once the host has written every byte
// sent, so the bytes decide how far it got. Also counts the bytes sent and
// the responses still being written, so that a trial starts only when the
// last one's are done.
class ByteBudget {
 public:
  ByteBudget(const fs::path& dir, KillSwitch& kill) : dir_(dir), kill_(kill) {}

  void set(std::optional<std::size_t> limit) {
    std::lock_guard lock(mutex_);
    left_ = limit;
    sent_ = 0;
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The server's responder for package files.
  void respond(testing::HttpConnection& c, const std::string& name, const std::string& body) {
    {
      std::lock_guard lock(mutex_);
      ++responding_;
    }
    const WrittenWatch watch(dir_);  // before the first byte goes
    std::size_t sent_here = 0;
    if (c.send(fault_test::head_for(body.size()))) {
      sent_here = fault_test::send_paced(
          c, body, [&](std::size_t, std::size_t wanted) { return take(wanted); });
    }
    if (exhausted()) {
      watch.wait(name, sent_here);
      kill_.fire();  // before the connection is cut, so the host never sees the cut
    }
    std::lock_guard lock(mutex_);
    --responding_;
    idle_.notify_all();
  }

  bool wait_idle() {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, kBound, [&] { return responding_ == 0; });
  }

 private:
  std::size_t take(std::size_t wanted) {
    std::lock_guard lock(mutex_);
    const std::size_t granted = left_ ? std::min(wanted, *left_) : wanted;
    if (left_) *left_ -= granted;
    sent_ += granted;
    return granted;
  }
  bool exhausted() {
    std::lock_guard lock(mutex_);
    return left_ && *left_ == 0;
  }

  fs::path dir_;
  KillSwitch& kill_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<std::size_t> left_;
  std::size_t sent_ = 0;
  int responding_ = 0;
};

// Counts file events in a directory on a thread of its own and fires the
// kill switch at the `kill_at`-th (never when 0).
class FileEventTrigger {
 public:
  FileEventTrigger(const fs::path& dir, std::size_t kill_at, KillSwitch& kill)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        kill_at_(kill_at),
        kill_(kill) {
    constexpr std::uint32_t kEvents = IN_CREATE | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
    watching_ = inotify_ >= 0 && stop_ >= 0 && ::inotify_add_watch(inotify_, dir.c_str(), kEvents) >= 0;
    if (watching_) thread_ = std::thread([this] { run(); });
  }
  ~FileEventTrigger() {
    stop();
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
  }
  FileEventTrigger(const FileEventTrigger&) = delete;
  FileEventTrigger& operator=(const FileEventTrigger&) = delete;

  bool watching() const { return watching_; }
  // Stops after counting every event queued so far; the number counted.
  std::size_t stop() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    return count_;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      drain();
      if (fds[1].revents != 0) {
        drain();  // what came in meanwhile
        return;
      }
    }
  }
  void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (++count_ == kill_at_) kill_.fire();
      }
    }
  }

  int inotify_;
  int stop_;
  std::size_t kill_at_;
  KillSwitch& kill_;
  bool watching_ = false;
  std::size_t count_ = 0;  // the watching thread's until it is joined
  std::thread thread_;
};

// Waits until the host has ended, without reaping it.
bool wait_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reaps every descendant left behind: an updater the killed host had
// started is handed to this process (a subreaper) and finishes on its own.
bool reap_orphans() {
  return manager_test::wait_until(
      [] {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        return pid < 0 && errno == ECHILD;
      },
      kBound);
}

// A short description of what a killed run left, for the summary.
std::string state_of(const std::set<std::string>& names) {
  bool package = false, partial = false, delta = false;
  for (const std::string& name : names) {
    package |= name == "App-1.2.0-full.nupkg";
    partial |= name.ends_with(".partial");
    delta |= name.ends_with("-delta.nupkg");
  }
  if (package) return delta ? "package+deltas" : "package";
  if (partial) return delta ? "partial+deltas" : "partial";
  return delta ? "deltas" : "nothing";
}

struct Way {
  const char* name;
  bool delta;        // the base package is in the packages directory
  bool patch_fails;  // the updater fails, so the deltas are followed by the full package
  friend void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }
};

class KillTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    if (GetParam().patch_fails) tree_.wrap_updater("UPDATENIX_PATCH_EXIT=3");
    server_.set_responder([this](testing::HttpConnection& c, const std::string& name,
                                 const std::string& body) { budget_.respond(c, name, body); });
  }

  fs::path packages() const { return tree_.packages(); }

  void reset_packages() {
    fs::remove_all(packages());
    fs::create_directories(packages());
    if (GetParam().delta) {
      manager_test::write_file_or_die(packages() / release_.base.FileName, release_.base_bytes);
    }
  }

  struct HostRun {
    int status = 0;
    bool kill_sent = false;
    std::size_t events = 0;
    std::size_t bytes = 0;
  };

  // One run of the host; killed after `bytes` package bytes or at the
  // `event`-th file event, when given.
  HostRun run_host(std::optional<std::size_t> bytes, std::size_t event) {
    HostRun run;
    budget_.set(bytes);
    FileEventTrigger trigger(packages(), event, kill_);
    EXPECT_TRUE(trigger.watching());
    const pid_t pid = fault_test::spawn_download_host(tree_.root(), server_.base_url(),
                                                      tree_.root() / "host.out");
    if (pid <= 0) {
      ADD_FAILURE() << "cannot start the host";
      return run;
    }
    kill_.arm(pid);
    EXPECT_TRUE(wait_ended(pid));
    run.kill_sent = kill_.disarm();
    run.status = fault_test::reap(pid);
    EXPECT_TRUE(reap_orphans()) << "an updater the host started did not end";
    EXPECT_TRUE(budget_.wait_idle()) << "the server is still answering the host";
    run.events = trigger.stop();
    run.bytes = budget_.sent();
    budget_.set(std::nullopt);
    return run;
  }

  // What a killed run may leave: packages that verify, partial files, the
  // lock file and the staged user id; nothing else.
  std::vector<std::string> problems_after_kill() const {
    std::vector<std::string> problems;
    if (auto verified = fault_test::packages_verify(packages(), assets()); !verified) {
      problems.push_back(verified.message());
    }
    for (const std::string& name : listing(packages())) {
      const bool known = name == ".quaystep_lock" || name == ".betaId" ||
                         name.ends_with(".partial") || name.ends_with(".nupkg");
      if (!known) problems.push_back("left behind: " + name);
    }
    return problems;
  }

  // A run that is not killed, in this process: it must succeed, whatever
  // the killed one left, and leave the verified package and no partial file.
  std::vector<std::string> problems_of_next_run() const {
    std::vector<std::string> problems;
    const UpdateManager manager = manager_test::manager_for(tree_, server_.base_url());
    Result<CheckOutcome> outcome = manager.check_for_updates();
    if (!outcome) return {"check: " + outcome.error().to_string()};
    const auto* found = std::get_if<UpdateFound>(&*outcome);
    if (found == nullptr) return {"check found no update"};
    Result<void> done = manager.download_updates(found->info);
    if (!done) return {"download: " + done.error().to_string()};
    if (!fs::exists(packages() / release_.target.FileName)) problems.push_back("no package");
    if (auto verified = fault_test::packages_verify(packages(), assets()); !verified) {
      problems.push_back(verified.message());
    }
    for (const std::string& name : listing(packages())) {
      if (name.ends_with(".partial")) problems.push_back("partial file left: " + name);
    }
    return problems;
  }

  std::vector<QuaystepAsset> assets() const {
    return {release_.base, release_.d1, release_.d2, release_.target};
  }

  manager_test::InstallTree tree_{manager_test::app_fields("1.0.0")};
  const manager_test::DeltaRelease release_;
  KillSwitch kill_;
  ByteBudget budget_{tree_.packages(), kill_};
  fault_test::ReleaseServer server_{release_};  // after the budget its responder uses
};

TEST_P(KillTest, PackagesOnDiskAlwaysVerifyAndTheNextRunSucceeds) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);

  reset_packages();
  const HostRun normal = run_host(std::nullopt, 0);
  ASSERT_TRUE(WIFEXITED(normal.status) && WEXITSTATUS(normal.status) == 0)
      << "an unkilled run failed: " << manager_test::read_file(tree_.root() / "host.out");
  ASSERT_TRUE(fs::exists(packages() / release_.target.FileName));
  const std::size_t delta_bytes = GetParam().delta ? release_.d1.Size + release_.d2.Size : 0;
  const std::size_t full_bytes =
      !GetParam().delta || GetParam().patch_fails ? release_.target.Size : 0;
  const std::size_t way_bytes = delta_bytes + full_bytes;
  ASSERT_EQ(normal.bytes, way_bytes) << "the host did not take the " << GetParam().name;
  ASSERT_GT(normal.events, 0u);

  int killed = 0, survived = 0;
  std::map<std::string, int> left_behind;  // how far the killed runs got
  for (int trial = 0; trial < kTrialsPerWay; ++trial) {
    reset_packages();
    const bool by_bytes = trial % 2 == 0;
    const std::size_t point = by_bytes ? fault_test::draw(random, 0, way_bytes)
                                       : fault_test::draw(random, 1, normal.events);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": kill after " + std::to_string(point) +
                 (by_bytes ? " bytes" : " file events"));
    const HostRun run = by_bytes ? run_host(point, 0) : run_host(std::nullopt, point);
    const bool died = WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
    killed += died;
    if (!run.kill_sent) {
      // Only a file-event point past this run's last event goes unused.
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
          << manager_test::read_file(tree_.root() / "host.out");
    }
    ++left_behind[state_of(listing(packages()))];
    std::vector<std::string> problems = problems_after_kill();
    if (problems.empty()) problems = problems_of_next_run();
    EXPECT_EQ(problems, std::vector<std::string>{});
    survived += problems.empty();
  }
  std::string states;
  for (const auto& [state, count] : left_behind) states += " " + state + "=" + std::to_string(count);
  std::printf("[ faults ] %s: %d trials, %d killed, %d survived; left behind:%s (seed %u)\n",
              GetParam().name, kTrialsPerWay, killed, survived, states.c_str(), seed);
  // Most points fall inside a run; a run that outpaced its kill every time
  // would mean the trigger is broken.
  EXPECT_GE(killed, kTrialsPerWay / 2);
}

INSTANTIATE_TEST_SUITE_P(Ways, KillTest,
                         ::testing::Values(Way{"full way", false, false},
                                           Way{"delta way", true, false},
                                           Way{"delta way falling back", true, true}),
                         [](const auto& info) {
                           if (info.param.patch_fails) return "Fallback";
                           return info.param.delta ? "Delta" : "Full";
                         });

}  // namespace
}  // namespace quaystep
