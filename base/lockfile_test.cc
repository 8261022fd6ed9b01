/*
 * Checks LockFile against real contention: a forked child holding a lockf lock stands in for
 * another process, and a recording sleeper replaces the retry pauses so the retry schedule is
 * observed without waiting. The fixture installs that sleeper before each test and removes it
 * after. record_pause can also free the child on the first pause to test a lock that becomes
 * available mid-retry. kHeldMessage is the text a held lock yields. Only the last test uses real
 * pauses, to check the total wait.
 */
#include "base/lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/misc.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/files.h"

namespace quaystep {
namespace {

using testing::TempDir;

// A forked child that holds a lockf lock on a file until released, as
// another process of the application would.
class LockfHolder {
 public:
  // Two pipes synchronise with the child: "ready" carries one byte once the lock is held, and
  // closing "release" tells the child to exit. If a pipe cannot be made, pid_ stays -1 and
  // locked() is false.
  explicit LockfHolder(const std::filesystem::path& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Child: only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens its own descriptor, so the lock belongs to the child process and ends with
      // it.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      // F_TLOCK refuses at once rather than waiting, so a lock already held makes the child exit 1
      // and locked() false.
      if (fd < 0 || ::lockf(fd, F_TLOCK, 0) != 0) ::_exit(1);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      char sink;
      // read gives 0 once every write end is closed, which also happens if the parent dies, so the
      // child cannot outlive the test.
      while (::read(release[0], &sink, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Kept open: closing it is the signal to let go.
    release_fd_ = release[1];
    char byte = 0;
    // Blocks until the child has locked or exited, so locked() is settled before the constructor
    // returns.
    locked_ = ::read(ready[0], &byte, 1) == 1;  // EOF if the child failed
    ::close(ready[0]);
  }
  ~LockfHolder() { release(); }

  bool locked() const { return locked_; }

  // Ends the child and waits for it, so its lock is gone on return.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    // waitpid makes sure the child, and with it its lock, is gone before release returns; a second
    // call finds both fields at -1 and does nothing.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// Each pause retry_sleep asked for, in order, in place of sleeping.
std::vector<std::chrono::milliseconds> g_pauses;
LockfHolder* g_release_on_first_pause = nullptr;

void record_pause(std::chrono::milliseconds pause) {
  g_pauses.push_back(pause);
  // Freeing the holder during the first pause means the next attempt finds the file unlocked.
  if (g_release_on_first_pause != nullptr) g_release_on_first_pause->release();
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pauses.clear();
    g_release_on_first_pause = nullptr;
    // Installed for every test so retries cost no time; TearDown restores real sleeping.
    set_retry_sleeper(&record_pause);
  }
  void TearDown() override {
    set_retry_sleeper(nullptr);
    g_release_on_first_pause = nullptr;
  }

  TempDir dir_;
  // Inside a fresh temporary directory, so each test starts without the file.
  std::filesystem::path lock_path_ = dir_.path() / ".quaystep_lock";
};

// The text unix_exclusive_lock gives while another holder has the lock: its prefix, the system
// message and the error number.
const std::string kHeldMessage = "Failed to lock file: " + IoError::from_os(EAGAIN).to_string();

using testing::read_file;

TEST_F(LockFileTest, CreatesAMissingFileAndLeavesItOnDisk) {
  // The umask can only be read by setting it, so it is set to 0 and put back at once; the file's
  // mode must be 0666 with the mask removed, e.g. 0644 under 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    IoResult<LockFile> lock = LockFile::try_acquire_lock(lock_path_);
    ASSERT_TRUE(lock) << lock.error().debug_string();
    EXPECT_EQ(lock->path(), lock_path_);
    struct stat st {};
    ASSERT_EQ(::stat(lock_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  EXPECT_TRUE(std::filesystem::exists(lock_path_));
  // An uncontended lock succeeds on the first attempt, so no pause is asked for.
  EXPECT_TRUE(g_pauses.empty());
}

TEST_F(LockFileTest, KeepsTheContentOfAnExistingFile) {
  std::ofstream(lock_path_) << "keep";
  {
    IoResult<LockFile> lock = LockFile::try_acquire_lock(lock_path_);
    ASSERT_TRUE(lock);
  }
  // An existing file is opened without truncation, so its content survives.
  EXPECT_EQ(read_file(lock_path_), "keep");
}

// Four failed attempts mean three pauses, 333, 666 and 1000 ms, each logged under quaystep::misc
// with the error's debug form; together 1999 ms, the bound the last test checks.
TEST_F(LockFileTest, HeldByAnotherProcessFailsAfterFourAttempts) {
  LockfHolder holder(lock_path_);
  ASSERT_TRUE(holder.locked());
  testing::LogCapture capture;
  IoResult<LockFile> lock = LockFile::try_acquire_lock(lock_path_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), IoKind::Other);
  EXPECT_EQ(lock.error().to_string(), kHeldMessage);
  const std::string cause = "(error was: Custom { kind: Other, error: \"" + kHeldMessage + "\" })";
  const std::vector<std::string> expected = {
      "Retrying operation in 333ms... " + cause,
      "Retrying operation in 666ms... " + cause,
      "Retrying operation in 1000ms... " + cause,
  };
  EXPECT_EQ(capture.messages("quaystep::misc"), expected);

  // With the child gone, a new attempt succeeds at once and asks for no pause.
  holder.release();
  g_pauses.clear();
  EXPECT_TRUE(LockFile::try_acquire_lock(lock_path_));
  EXPECT_TRUE(g_pauses.empty());
}

TEST_F(LockFileTest, SucceedsOnceTheOtherProcessLetsGoDuringTheRetries) {
  LockfHolder holder(lock_path_);
  ASSERT_TRUE(holder.locked());
  g_release_on_first_pause = &holder;
  EXPECT_TRUE(LockFile::try_acquire_lock(lock_path_));
  // One pause: the first attempt failed, the sleeper freed the holder, the second attempt got the
  // lock.
  EXPECT_EQ(g_pauses.size(), 1u);
}

TEST_F(LockFileTest, ExcludesOtherProcessesWhileHeld) {
  IoResult<LockFile> lock = LockFile::try_acquire_lock(lock_path_);
  ASSERT_TRUE(lock);
  {
    LockfHolder other(lock_path_);
    // While the LockFile holds its lock, the child's lockf is refused, so the two kinds of lock do
    // conflict.
    EXPECT_FALSE(other.locked());
  }
  lock = std::unexpected(IoError::from_os(EBADF));  // destroys the LockFile
  LockfHolder other(lock_path_);
  EXPECT_TRUE(other.locked());
}

// Two downloads in one process must not share the partial file either.
TEST_F(LockFileTest, ExcludesASecondLockFileInTheSameProcess) {
  std::optional<LockFile> first;
  {
    IoResult<LockFile> taken = LockFile::try_acquire_lock(lock_path_);
    ASSERT_TRUE(taken);
    first.emplace(std::move(*taken));  // a moved LockFile keeps the lock
  }
  IoResult<int> from_thread = std::unexpected(IoError::from_os(EBADF));
  // A separate thread makes one direct attempt with no retries; it must fail because the lock
  // belongs to the open file description held by "first", not to a thread.
  std::thread([&] { from_thread = LockFile::unix_exclusive_lock(lock_path_); }).join();
  ASSERT_FALSE(from_thread);
  EXPECT_EQ(from_thread.error().to_string(), kHeldMessage);
  // Through try_acquire_lock the same process is refused on every retry, ending with the same
  // text.
  IoResult<LockFile> second = LockFile::try_acquire_lock(lock_path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), kHeldMessage);

  // Destroying the holder closes its descriptor, which frees the lock for the next attempt.
  first.reset();
  g_pauses.clear();
  EXPECT_TRUE(LockFile::try_acquire_lock(lock_path_));
  EXPECT_TRUE(g_pauses.empty());
}

TEST_F(LockFileTest, ReportsPathsThatCannotBeOpened) {
  // A missing parent directory makes both opens fail with ENOENT, wrapped in the open prefix; the
  // direct call means no retries.
  const IoResult<int> missing_dir = LockFile::unix_exclusive_lock(dir_.path() / "no" / "lock");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), IoKind::Other);
  EXPECT_EQ(missing_dir.error().to_string(),
            "Failed to open lock file: No such file or directory (os error 2)");

  // A NUL would cut the path short at the system call, so it is refused before any open.
  const IoResult<int> nul = LockFile::unix_exclusive_lock(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), IoKind::InvalidInput);
}

// The real pauses, once: about two seconds before a held lock gives up.
TEST_F(LockFileTest, RealPausesAddUpToAboutTwoSeconds) {
  // Real sleeping here: three pauses of 333, 666 and 1000 ms add up to at least 1999 ms.
  set_retry_sleeper(nullptr);
  LockfHolder holder(lock_path_);
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LockFile::try_acquire_lock(lock_path_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1999));
}

}  // namespace
}  // namespace quaystep
