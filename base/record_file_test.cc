/*
 * Exercises the record reader and writer inside a fresh temporary directory that SetUp opens as a
 * descriptor. One table covers each kind of entry the reader must accept or refuse, and checks the
 * error kind of every refusal. The writer test checks replacement, the file mode, removal of the
 * temporary, links at either name, and cleanup after a failed rename. Both functions are also
 * called with AT_FDCWD and a full path.
 */
#include "base/record_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

// The tests run as root; "another user" is nobody.
constexpr uid_t kNobody = 65534;
// A small bound puts the "exact" and "oversize" files one byte either side of it.
constexpr std::size_t kBound = 16;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened once per test so every call resolves names against the same directory; TearDown
    // closes it.
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { ::close(dir_fd_); }

  testing::TempDir dir_;
  int dir_fd_ = -1;
};

TEST_F(RecordFileTest, ReadsOnlyABoundedRegularFileOfThisUser) {
  ASSERT_TRUE(testing::write_file(dir_ / "exact", std::string(kBound, 'x')));
  ASSERT_TRUE(testing::write_file(dir_ / "empty", ""));
  ASSERT_TRUE(testing::write_file(dir_ / "oversize", std::string(kBound + 1, 'x')));
  ASSERT_TRUE(testing::write_file(dir_ / "foreign", "theirs"));
  // Changing ownership needs root; once owned by nobody, the file fails the owner check even
  // though it is a readable regular file.
  ASSERT_EQ(::chown((dir_ / "foreign").c_str(), kNobody, kNobody), 0);
  fs::create_symlink(dir_ / "exact", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: refused
    IoKind kind;
  };
  // Refusals at open come back as the os error (NotFound, or Other for the link's ELOOP), while
  // refusals after fstat are InvalidData. The FIFO opens at once because of O_NONBLOCK and is then
  // refused as not a regular file.
  const Case cases[] = {
      {"exact", std::string(kBound, 'x'), IoKind::Other},
      {"empty", std::string(), IoKind::Other},
      {"oversize", std::nullopt, IoKind::InvalidData},
      {"foreign", std::nullopt, IoKind::InvalidData},
      {"link", std::nullopt, IoKind::Other},  // ELOOP, not read through
      {"folder", std::nullopt, IoKind::InvalidData},
      {"fifo", std::nullopt, IoKind::InvalidData},  // refused without waiting for a writer
      {"missing", std::nullopt, IoKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IoResult<std::string> read = read_private_record(dir_fd_, c.name, kBound);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, *c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), c.kind) << read.error().debug_string();
    }
  }
  const IoResult<std::string> by_path =
      read_private_record(AT_FDCWD, (dir_ / "exact").c_str(), kBound);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, std::string(kBound, 'x'));
}

TEST_F(RecordFileTest, WritesAtomicallyForThisUserOnlyAndNeverThroughALink) {
  ASSERT_TRUE(write_private_record(dir_fd_, "record", "record.new", "first\n"));
  ASSERT_TRUE(write_private_record(dir_fd_, "record", "record.new", "second\n"));
  EXPECT_EQ(testing::read_file(dir_ / "record"), "second\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "record").c_str(), &st), 0);
  // Masking off the file-type bits leaves only the permission bits, which must equal the 0600 the
  // writer creates with.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "record.new"));
  const IoResult<std::string> read = read_private_record(dir_fd_, "record", kBound);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "second\n");

  // Links at either name are replaced or removed, their targets untouched.
  ASSERT_TRUE(testing::write_file(dir_ / "target", "kept"));
  fs::create_symlink(dir_ / "target", dir_ / "linked");
  // The link at the temporary name is unlinked before the exclusive create, so the target keeps
  // "kept" and nothing is left at linked.new.
  fs::create_symlink(dir_ / "target", dir_ / "linked.new");
  ASSERT_TRUE(write_private_record(dir_fd_, "linked", "linked.new", "mine"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "linked"));
  EXPECT_EQ(testing::read_file(dir_ / "linked"), "mine");
  EXPECT_EQ(testing::read_file(dir_ / "target"), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "linked.new")));

  // A rename that fails leaves no temporary behind.
  fs::create_directories(dir_ / "occupied" / "inside");
  // A non-empty directory at the record name makes the rename fail after the temporary was
  // written; the call must still remove the temporary and report a raw os error.
  const IoResult<void> refused = write_private_record(dir_fd_, "occupied", "occupied.new", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().raw_os_error().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "occupied.new"));

  const std::string by_path = (dir_ / "by-path").native();
  const std::string by_path_new = by_path + ".new";
  ASSERT_TRUE(write_private_record(AT_FDCWD, by_path.c_str(), by_path_new.c_str(), "p"));
  EXPECT_EQ(testing::read_file(dir_ / "by-path"), "p");
}

}  // namespace
}  // namespace quaystep
