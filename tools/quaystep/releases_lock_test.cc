/*
 * Checks ReleasesLock with real flocks in temporary folders. A second acquire from another thread
 * must say once, through a pipe, that it waits, and must get the lock only after the first object
 * is destroyed. Acquire must also refuse a lock file that is a link, a FIFO or a folder, and a
 * releases folder that is missing.
 */
#include "tools/quaystep/releases_lock.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Everything `fd` delivers until `text` has arrived, waiting at most ten
// seconds in all.
std::string read_until(int fd, std::string_view text) {
  std::string got;
  // The deadline is shared by every poll, so a notice that never comes costs at most ten seconds
  // in all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file or a read error ends the loop with what has arrived so far.
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ReleasesLock, SecondHolderWaitsSayingSoOnceUntilTheFirstIsGone) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Notices go into a pipe so that the test can read exactly what acquire writes.
  std::FILE* notice = ::fdopen(pipe_fds[1], "w");
  ASSERT_NE(notice, nullptr);

  auto first = ReleasesLock::acquire(dir.path(), "quaystep pack", notice);
  ASSERT_TRUE(first) << first.error();
  // A missing lock file is created with mode 0644.
  EXPECT_EQ(fs::status(dir / ".quaystep.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  std::atomic<bool> second_holds = false;
  // Each acquire opens its own file description, so this thread blocks even though the same
  // process holds the first lock.
  std::thread second([&] {
    auto lock = ReleasesLock::acquire(dir.path(), "quaystep sign", notice);
    EXPECT_TRUE(lock) << lock.error();
    second_holds = true;
  });
  const std::string waiting =
      "quaystep sign: waiting for another quaystep pack or sign on " + dir.path().string() + "\n";
  // Reading the notice first ensures that the second acquire has already found the lock taken.
  EXPECT_EQ(read_until(pipe_fds[0], "\n"), waiting);
  EXPECT_FALSE(second_holds);  // the first still holds the lock
  { auto gone = std::move(*first); }
  second.join();
  EXPECT_TRUE(second_holds);
  // Closing the write end gives read_until end of file; "never" never arrives, so it returns all
  // that is left, which must be empty.
  std::fclose(notice);
  EXPECT_EQ(read_until(pipe_fds[0], "never"), "");  // said once
  ::close(pipe_fds[0]);
}

TEST(ReleasesLock, RefusesALockFileThatIsNotAPlainFile) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock_file, const fs::path& elsewhere);
    std::string message_end;
  };
  // The folder case fails inside open, so its message ends with the system's error text rather
  // than one of acquire's own.
  const Case cases[] = {
      {"link to a missing file",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
       " is a link"},
      {"link to a file",
       [](const fs::path& lock, const fs::path& elsewhere) {
         write_text(elsewhere, "");
         fs::create_symlink(elsewhere, lock);
       },
       " is a link"},
      {"fifo",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
       " is not a regular file"},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
       ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path lock_file = dir / "releases" / ".quaystep.lock";
    fs::create_directories(dir / "releases");
    c.plant(lock_file, dir / "elsewhere");
    auto lock = ReleasesLock::acquire(dir / "releases", "quaystep pack", nullptr);
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().ends_with(c.message_end)) << lock.error();
    // Every refusal names the lock file's path.
    EXPECT_NE(lock.error().find(lock_file.string()), std::string::npos) << lock.error();
  }
  TempDir dir;
  auto missing = ReleasesLock::acquire(dir / "missing", "quaystep pack", nullptr);
  ASSERT_FALSE(missing);
  // A missing releases folder is refused before anything is opened or created.
  EXPECT_EQ(missing.error(), "releases folder does not exist: " + (dir / "missing").string());
}

}  // namespace
}  // namespace quaystep::tool
