/*
 * Checks PrivateDir::open against prepared layouts of a shared directory with two private ones
 * below it, and checks the entry helpers. The table test needs root so chown can give directories
 * to another uid. Each case builds a fresh TempDir, makes the shared directory 0777, lets
 * `prepare` add directories or links, then opens the packages path and compares either the
 * resulting modes of both private directories or the exact refusal message. Further tests cover
 * OpenOnly on a missing path, a shared parent made with shared_by_all, and the removal of foreign
 * entries.
 */
#include "base/private_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

// The tests run as root; "another user" is nobody.
constexpr uid_t kNobody = 65534;

// lstat, so a link reports its own mode; file-type bits are masked off.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Missing ancestors get default modes; the directory itself gets exactly `mode`, and `owner` as
// both uid and gid. A failed ASSERT here ends only this helper, not the calling test.
void make_dir(const fs::path& path, mode_t mode, uid_t owner = ::geteuid()) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // past the umask
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// Layout: <tmp>/shared/id/packages; each case prepares some of it.
struct Layout {
  fs::path shared, id, packages;
};

struct DirCase {
  const char* name;
  std::function<void(const Layout&)> prepare;
  DirCreation creation;
  // After a successful open: the modes of the two private directories.
  mode_t id_mode, packages_mode;
  // Else the refusal: which directory ("shared", "id", "packages"), its
  // owner, its mode and why.
  const char* refused = nullptr;
  // The uid expected in the refusal message; 0 for links, which root made.
  uid_t owner = 0;
  const char* reason = nullptr;
};

TEST(PrivateDir, UsesOnlyDirectoriesThisUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const DirCase cases[] = {
      {"everything missing is made private", [](const Layout&) {},
       DirCreation::CreateMissing, 0700, 0700},
      {"our own 0755 directories stay as they are",
       [](const Layout& l) {
         // 0755 has no group or other write bit, so open leaves both unchanged, and OpenOnly finds
         // them present.
         make_dir(l.id, 0755);
         make_dir(l.packages, 0755);
       },
       DirCreation::OpenOnly, 0755, 0755},
      {"our own directory open to all is tightened",
       [](const Layout& l) {
         // Own directories writable by all are tightened to 0700, not refused.
         make_dir(l.id, 0777);
         make_dir(l.packages, 0777);
       },
       DirCreation::OpenOnly, 0700, 0700},
      {"packages directory of another user",
       [](const Layout& l) {
         make_dir(l.id, 0700);
         // Packages is refused even though id is fine: ownership is checked at every step, not
         // only at the top.
         make_dir(l.packages, 0777, kNobody);
       },
       DirCreation::CreateMissing, 0, 0, "packages", kNobody, "owned by another user"},
      {"id directory of another user",
       [](const Layout& l) { make_dir(l.id, 0777, kNobody); }, DirCreation::CreateMissing, 0, 0,
       "id", kNobody, "owned by another user"},
      {"packages directory as a link to a directory of ours",
       [](const Layout& l) {
         make_dir(l.id, 0700);
         make_dir(l.id / "real", 0700);
         // The relative target resolves inside id to a directory root owns, yet open refuses the
         // link itself, since O_NOFOLLOW stops there.
         fs::create_directory_symlink("real", l.packages);
       },
       DirCreation::CreateMissing, 0, 0, "packages", 0, "a symbolic link"},
      {"id directory as a link",
       [](const Layout& l) {
         make_dir(l.shared / "elsewhere", 0700);
         // A link in place of the id directory is refused before packages is ever reached.
         fs::create_directory_symlink("elsewhere", l.id);
       },
       DirCreation::CreateMissing, 0, 0, "id", 0, "a symbolic link"},
      {"shared parent of another user, open to all without the sticky bit",
       [](const Layout& l) { ASSERT_EQ(::chown(l.shared.c_str(), kNobody, kNobody), 0); },
       DirCreation::CreateMissing, 0, 0, "shared", kNobody, "writable by others, not sticky"},
      {"shared parent of another user with the sticky bit",
       [](const Layout& l) {
         ASSERT_EQ(::chown(l.shared.c_str(), kNobody, kNobody), 0);
         // With the sticky bit, another user's shared parent is accepted and the private
         // directories are made below it.
         ASSERT_EQ(::chmod(l.shared.c_str(), 01777), 0);
       },
       DirCreation::CreateMissing, 0700, 0700},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const Layout layout{tmp / "shared", tmp / "shared" / "id", tmp / "shared" / "id" / "packages"};
    // Root owns the shared directory at 0777, so unless `prepare` changes its owner, open_shared
    // adds the sticky bit instead of refusing it.
    make_dir(layout.shared, 0777);
    c.prepare(layout);
    testing::LogCapture capture;
    // shared_by_all is false; it would matter only when the shared parent is missing, and here it
    // always exists.
    Result<PrivateDir> dir = PrivateDir::open(layout.packages, c.creation, false);
    if (c.refused == nullptr) {
      ASSERT_TRUE(dir) << dir.error().to_string();
      EXPECT_EQ(dir->path(), layout.packages);
      EXPECT_EQ(mode_of(layout.id), c.id_mode);
      EXPECT_EQ(mode_of(layout.packages), c.packages_mode);
      struct stat st {};
      // The returned descriptor is still open and refers to a directory.
      ASSERT_EQ(::fstat(dir->fd(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    ASSERT_FALSE(dir);
    EXPECT_TRUE(is_refused_directory(dir.error()));
    const std::string role = c.refused;
    const fs::path path = role == "shared" ? layout.shared
                          : role == "id"   ? layout.id
                                           : layout.packages;
    // The expected message fixes the mode at 0777, so every refusal case must leave the refused
    // entry at that mode.
    EXPECT_EQ(dir.error().to_string(), "IO error: Refusing directory " + path.string() +
                                           " (owner uid " + std::to_string(c.owner) +
                                           ", mode 0777): " + c.reason);
  }
}

TEST(PrivateDir, MissingDirectoryWithoutCreationIsTheSystemsError) {
  testing::TempDir tmp;
  Result<PrivateDir> dir = PrivateDir::open(tmp / "id" / "packages", DirCreation::OpenOnly, false);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(is_refused_directory(dir.error()));
  ASSERT_NE(dir.error().io_error(), nullptr);
  EXPECT_EQ(dir.error().io_error()->raw_os_error(), ENOENT);
  // OpenOnly must create nothing, not even the id directory above the missing packages directory.
  EXPECT_FALSE(fs::exists(tmp / "id"));
}

TEST(PrivateDir, MissingSharedParentOfAllUsersIsMadeLikeTmp) {
  testing::TempDir tmp;
  const fs::path shared = tmp / "a" / "shared";
  Result<PrivateDir> dir =
      PrivateDir::open(shared / "id" / "packages", DirCreation::CreateMissing, true);
  ASSERT_TRUE(dir) << dir.error().to_string();
  // 01777 survives the umask because open_shared sets it with fchmod after mkdir; "a" above it
  // comes from create_directories.
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_EQ(mode_of(shared / "id"), 0700u);
  EXPECT_EQ(mode_of(shared / "id" / "packages"), 0700u);
}

TEST(PrivateDir, ForeignEntriesAreRemovedAndOwnFilesKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  testing::TempDir tmp;
  // A plain directory descriptor stands in for the packages directory passed to the helpers.
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A link to an absolute target: it must be removed as a link, never followed.
  fs::create_symlink("/etc/shadow", tmp / "link");
  std::ofstream(tmp / "theirs") << "x";
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), kNobody, kNobody), 0);
  std::ofstream(tmp / "ours") << "x";
  // "absent" must also succeed, since a missing entry leaves nothing to remove.
  for (const char* name : {"link", "theirs", "ours", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_own_regular_file(fd, name), std::string(name) == "ours");
    EXPECT_TRUE(remove_foreign_entry(fd, name));
  }
  // symlink_status looks for the link itself rather than the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_FALSE(fs::exists(tmp / "theirs"));
  EXPECT_TRUE(fs::exists(tmp / "ours"));
  ::close(fd);
}

}  // namespace
}  // namespace quaystep
