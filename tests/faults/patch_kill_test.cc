// The updater's "patch" killed (SIGKILL) at random points while it rebuilds a
// full package from a base and a chain of two deltas. Whatever point it dies
// at, the output is either absent or the complete, correct package, the
// inputs are untouched, and the next run succeeds and leaves nothing but
// the output behind.
//
// The points are chosen by events, not by timers: most trials kill once the
// patch has written a random number of bytes (its write count, read from
// /proc/PID/io), the others at the moment the rebuilt file is given its
// temporary name, just before the rename. The byte range comes from one
// unkilled run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "release/delta.h"
#include "release/zip_writer.h"
#include "testing/files.h"
#include "testing/real_appimage.h"
#include "testing/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {
namespace fs = std::filesystem;
using fault_test::kBound;

constexpr int kTrials = 24;
constexpr int kNamingEveryNth = 4;  // every 4th trial dies at the naming

// A package of the AppImage convention plus a few deflated files, changed a
// little from one version to the next: a real AppImage (our runtime and a
// squashfs image of 6 MiB that do not compress) whose AppRun names the
// version.
std::string full_package(int version) {
  const std::string& image = testing::fixture_appimage(
      "patch kill", 6 << 20, "#!/bin/sh\necho 'version " + std::to_string(version) + "'\n");
  std::vector<release::ZipEntry> entries{
      {.name = "App.nuspec", .bytes = "<package>" + std::to_string(version) + "</package>"},
      {.name = "lib/app/App.AppImage", .bytes = image, .compression = release::Compression::Stored,
       .mode = 0755}};
  for (int i = 0; i < 8; ++i) {
    std::string text(64 << 10, static_cast<char>('a' + i));
    if (i == version) text += "changed";
    entries.push_back({.name = "lib/app/doc" + std::to_string(i) + ".txt", .bytes = text});
  }
  return release::build_zip(entries).value();
}

std::string delta_package(const std::string& base, const std::string& result) {
  return release::build_zip({{.name = "App.nuspec", .bytes = "<package/>"},
                             {.name = std::string(release::kDeltaEntryName),
                              .bytes = release::make_delta(base, result).value(),
                              .compression = release::Compression::Stored}})
      .value();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Bytes written so far by `pid`; -1 once it cannot be read.
long long bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Whether `pid` has ended, leaving it unreaped so /proc still answers.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to `bound` for `pid` to end, leaving it unreaped so /proc still
// answers; false when it has not ended by then.
bool wait_ended(pid_t pid, std::chrono::milliseconds bound) {
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) return false;
  pollfd watch{ended, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&watch, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  ::close(ended);
  return ready == 1;
}

class PatchKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "out");
    const std::string v1 = full_package(1), v2 = full_package(2), v3 = full_package(3);
    expected_ = v3;
    ASSERT_TRUE(testing::write_file(dir_ / "v1.nupkg", v1));
    ASSERT_TRUE(testing::write_file(dir_ / "d2.nupkg", delta_package(v1, v2)));
    ASSERT_TRUE(testing::write_file(dir_ / "d3.nupkg", delta_package(v2, v3)));
  }

  pid_t spawn() {
    std::string program = QUAYSTEP_PATCH_HOST;
    std::vector<std::string> args = {program, output().native(), (dir_ / "v1.nupkg").native(),
                                     (dir_ / "d2.nupkg").native(), (dir_ / "d3.nupkg").native()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), ::environ) == 0 ? pid : -1;
  }

  // One run to its end; the bytes it wrote, or -1 when it did not end in time.
  long long run_unkilled() {
    const pid_t pid = spawn();
    if (pid <= 0) {
      ADD_FAILURE() << "cannot start the patch host";
      return -1;
    }
    if (!wait_ended(pid, kBound)) {
      ADD_FAILURE() << "an unkilled patch did not end within " << kBound.count() << " s";
      ::kill(pid, SIGKILL);
      fault_test::reap(pid);
      return -1;
    }
    const long long written = bytes_written(pid);
    const int status = fault_test::reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return written;
  }

  fs::path output() const { return dir_ / "out" / "App-3.partial"; }

  testing::TempDir dir_{"patch-kill"};
  std::string expected_;
};

TEST_F(PatchKill, OutputIsAbsentOrCompleteWhereverThePatchDies) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);
  const std::string inputs_before = testing::read_file(dir_ / "v1.nupkg") +
                                    testing::read_file(dir_ / "d2.nupkg") +
                                    testing::read_file(dir_ / "d3.nupkg");

  const long long total = run_unkilled();
  ASSERT_GT(total, 0);
  ASSERT_EQ(testing::read_file(output()), expected_);
  fs::remove(output());

  int killed = 0, killed_mid_run = 0, complete_after_kill = 0, absent_after_kill = 0,
      leftovers = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const bool at_naming = trial % kNamingEveryNth == kNamingEveryNth - 1;
    // A tenth of the byte-driven trials draw a point past the end: unkilled.
    const auto threshold = static_cast<long long>(fault_test::draw(random, 0, total + total / 10));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (dir_ / "out").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    bool sent = false;
    long long written_at_kill = -1;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!has_ended(pid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "patch host hangs";
      bool fire = false;
      if (at_naming) {
        char events[4096];
        fire = ::read(watch, events, sizeof events) > 0;
      } else {
        fire = bytes_written(pid) >= threshold;
      }
      if (fire && !sent) {
        written_at_kill = bytes_written(pid);
        ::kill(pid, SIGKILL);
        sent = true;
      }
      std::this_thread::yield();
    }
    ::close(watch);
    const int status = fault_test::reap(pid);
    const bool died = WIFSIGNALED(status);
    if (!died) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // What the death left: the output whole or not at all; besides it at
    // most the hidden temporary name of the dead process.
    const std::set<std::string> left = names_in(dir_ / "out");
    for (const std::string& name : left) {
      if (name == output().filename()) continue;
      EXPECT_EQ(name, "." + output().filename().string() + ".tmp-" + std::to_string(pid));
      ++leftovers;
    }
    if (fs::exists(output())) {
      EXPECT_EQ(testing::read_file(output()), expected_);
      if (died) ++complete_after_kill;
    } else {
      EXPECT_TRUE(died) << "a finished patch left no output";
      ++absent_after_kill;
    }
    if (died) ++killed;
    // Dead of the kill, so it had not ended; after its first write, so it had begun.
    killed_mid_run += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && written_at_kill > 0;

    // The next run does not trip over anything the dead one left.
    ASSERT_GT(run_unkilled(), 0);
    EXPECT_EQ(names_in(dir_ / "out"), std::set<std::string>{output().filename().string()});
    EXPECT_EQ(testing::read_file(output()), expected_);
    fs::remove(output());
  }
  EXPECT_EQ(testing::read_file(dir_ / "v1.nupkg") + testing::read_file(dir_ / "d2.nupkg") +
                testing::read_file(dir_ / "d3.nupkg"),
            inputs_before);
  std::printf("[ faults ] patch: %d trials, %d killed, %d of them mid-run (%d left the output "
              "absent, %d complete), %d hidden temporaries left and cleaned by the next run "
              "(seed %u)\n",
              kTrials, killed, killed_mid_run, absent_after_kill, complete_after_kill, leftovers,
              seed);
  // Most points fall inside a run; kills that always came before the patch
  // began or after it ended would prove nothing.
  EXPECT_GE(killed_mid_run, kTrials / 2);
}

}  // namespace
}  // namespace quaystep
