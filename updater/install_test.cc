// Replacing the AppImage from a package: the new file takes the old one's
// place with its mode, through a link if there is one; every unusable
// package or root leaves the old file as it was and no temporary behind.
#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "testing/files.h"
#include "testing/package_builder.h"
#include "testing/real_appimage.h"
#include "testing/temp_dir.h"

namespace quaystep::updater {
namespace {

namespace fs = std::filesystem;
using testing::Compression;
using testing::PackageBuilder;
using testing::read_file;
using testing::TempDir;

// Real AppImages (our runtime and a squashfs image); the new one spans
// several of the updater's buffers.
const std::string& old_image() { return testing::fixture_appimage("old release", 64 << 10); }
// 3 << 20 is 3,145,728 bytes, three full 1 MiB buffers, against 64 KiB for the old one.
const std::string& new_image() { return testing::fixture_appimage("new release", 3 << 20); }

// The id is "App", the same id every install_appimage call below passes.
testing::ManifestFields app(const std::string& version) {
  testing::ManifestFields fields;
  fields.id = "App";
  fields.version = version;
  return fields;
}

std::string package_with(const std::vector<testing::PackageEntry>& payload) {
  return testing::full_package(app("1.2.0"), payload);
}

// An ASSERT inside a void helper ends only the helper. The failure is still recorded, with the
// path.
void write(const fs::path& path, const std::string& bytes) {
  ASSERT_TRUE(testing::write_file(path, bytes)) << path;
}

// Files in `dir` other than `keep`.
std::vector<std::string> others(const fs::path& dir, const std::set<std::string>& keep) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (!keep.contains(name)) names.push_back(name);
  }
  return names;
}

class InstallTest : public ::testing::Test {
 protected:
  // Mode 0751 differs from a freshly created file's usual mode, so a carried-over mode can be told
  // apart. The entry's name differs from "App.AppImage" because the installed file keeps its own
  // name.
  void SetUp() override {
    fs::create_directories(opt_);
    write(root_, old_image());
    fs::permissions(root_, fs::perms(0751));
    write(package_, package_with({{"lib/app/Lumivale.AppImage", new_image(), Compression::Stored}}));
  }

  // Members are initialised in declaration order, so dir_ must stay first: opt_ and the paths
  // after it use dir_.path().
  TempDir dir_;
  fs::path opt_ = dir_.path() / "opt";
  fs::path root_ = opt_ / "App.AppImage";
  fs::path package_ = dir_.path() / "App-1.2.0-full.nupkg";
};

TEST_F(InstallTest, ReplacesTheFileKeepingItsModeAndNoTemporary) {
  // A temporary left by a run that was killed goes too.
  write(opt_ / ".App.AppImage.updatenix-Ab12Cd", "half");
  // The leftover is named the way install.h describes: "." + "App.AppImage" + kTemporaryInfix +
  // "Ab12Cd", six characters.
  std::expected<fs::path, Failure> resolved = resolve_root(root_);
  ASSERT_TRUE(resolved) << resolved.error().message;
  std::expected<void, Failure> installed = install_appimage(package_, *resolved, "App");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(root_), new_image());
  EXPECT_EQ(fs::status(root_).permissions(), fs::perms(0751));
  EXPECT_EQ(others(opt_, {"App.AppImage"}), std::vector<std::string>{});
  // It starts as the new release, the way AppImages run here.
  std::printf("AppImages run %s\n", testing::appimage_way().c_str());
  fs::create_directories(dir_.path() / "tmp");
  // The fixture prints the label it was built with, so this output shows the new bytes actually
  // run.
  EXPECT_EQ(testing::run_fixture_appimage(root_, dir_.path() / "tmp"), "new release\n");
}

// The link sits outside opt_. resolve_root gives back the file it names, that file is replaced,
// and reading through the link yields the new bytes.
TEST_F(InstallTest, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  const fs::path link = dir_.path() / "App";
  fs::create_symlink(root_, link);
  std::expected<fs::path, Failure> resolved = resolve_root(link);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, root_);
  ASSERT_TRUE(install_appimage(package_, *resolved, "App"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), new_image());
}

TEST_F(InstallTest, UnusablePackageLeavesTheOldFile) {
  // Deflate is used so that corrupting the data breaks decompression. The archive's structure
  // stays valid, giving "is damaged" rather than "is not a ZIP archive".
  std::string damaged = package_with({{"lib/app/App.AppImage", new_image(), Compression::Deflate}});
  ASSERT_TRUE(testing::corrupt_entry_data(damaged, "lib/app/App.AppImage"));
  struct Case {
    const char* name;
    std::function<void(const fs::path& package)> make;
    const char* reason;
    // Most cases fail with PackageInvalid. Unreadable, linked or foreign files override it.
    FailureKind kind = FailureKind::PackageInvalid;
    bool needs_root = false;  // to give a file away
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "cannot open the package",
       FailureKind::PackageUnreadable},
      {"a link to a good package",
       [&](const fs::path& p) { fs::create_symlink(package_, p); }, "cannot open the package",
       FailureKind::PackageUnreadable},
      {"not a ZIP archive", [](const fs::path& p) { write(p, "not a zip"); }, "is not a ZIP archive"},
      {"no AppImage", [](const fs::path& p) { write(p, package_with({{"lib/app/App", new_image()}})); },
       "holds no lib/app/*.AppImage entry"},
      {"AppImage below a subfolder",
       [](const fs::path& p) { write(p, package_with({{"lib/app/x/App.AppImage", new_image()}})); },
       "holds no lib/app/*.AppImage entry"},
      {"two AppImages",
       [](const fs::path& p) {
         write(p, package_with({{"lib/app/A.AppImage", new_image()}, {"lib/app/B.AppImage", new_image()}}));
       },
       "holds more than one AppImage"},
      {"damaged AppImage entry", [&](const fs::path& p) { write(p, damaged); }, "is damaged"},
      {"another application's package",
       [](const fs::path& p) {
         testing::ManifestFields other = app("1.2.0");
         other.id = "app";  // ids are compared byte for byte
         write(p, testing::full_package(other, {{"lib/app/App.AppImage", new_image()}}));
       },
       "is for \"app\", not for \"App\""},
      {"no manifest",
       [](const fs::path& p) {
         PackageBuilder builder;
         builder.add_entry("lib/app/App.AppImage", new_image());
         write(p, builder.build());
       },
       "has no readable manifest"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "not a regular file of this user", FailureKind::PackageUnreadable},
      {"another user's file",
       [](const fs::path& p) {
         write(p, package_with({{"lib/app/App.AppImage", new_image()}}));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "not a regular file of this user", FailureKind::PackageUnreadable, true},
  };
  // Each case gets its own file, "case-" plus its name. Checking the root and folder after every
  // case pins any leftover to the case that made it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another owner needs an effective user id of 0, so this case runs only as
    // root.
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path package = dir_.path() / (std::string("case-") + c.name);
    c.make(package);
    // The root is passed unresolved here; only the package is under test.
    std::expected<void, Failure> installed = install_appimage(package, root_, "App");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, c.kind);
    // Whatever the kind, every package failure maps to the same exit status.
    EXPECT_EQ(exit_status_for(installed.error().kind), kPackageUnusable);
    EXPECT_NE(installed.error().message.find(c.reason), std::string::npos)
        << installed.error().message;
    EXPECT_EQ(read_file(root_), old_image());
    EXPECT_EQ(others(opt_, {"App.AppImage"}), std::vector<std::string>{});
  }
}

// A missing path and a folder both fail in resolve_root with RootUnusable.
TEST_F(InstallTest, RootThatCannotBeReplacedIsNamedWithTheReason) {
  const fs::path folder = dir_.path() / "folder.AppImage";
  fs::create_directory(folder);
  struct Case {
    fs::path root;
    const char* reason;
  };
  const Case cases[] = {
      {dir_.path() / "missing.AppImage", "cannot find the AppImage"},
      {folder, "is not a regular file"},
  };
  for (const Case& c : cases) {
    std::expected<fs::path, Failure> resolved = resolve_root(c.root);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, FailureKind::RootUnusable);
    EXPECT_EQ(exit_status_for(resolved.error().kind), kRootNotReplaceable);
    EXPECT_NE(resolved.error().message.find(c.reason), std::string::npos)
        << resolved.error().message;
  }

  // Where no folder can be made read-only for this process (root without a
  // mount namespace, a file system that ignores modes), this case is not tried.
  if (auto refused = testing::read_only_folders_refuse_writes(dir_.path()); !refused) {
    GTEST_SKIP() << "an AppImage in a read-only folder not tried: " << refused.error();
  }
  // In the "threadsafe" style the child re-runs the test binary up to this point. The mode change
  // made in the child is on disk, so the parent sees it afterwards.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!testing::make_read_only(opt_)) {
          std::fprintf(stderr, "cannot make %s read-only\n", opt_.c_str());
          // Exit status 2 separates a failed setup from a wrong result, status 1. Both fail the
          // expectation of 0. std::_Exit ends the child at once, without exit handlers.
          std::_Exit(2);
        }
        const auto resolved = resolve_root(root_);
        std::_Exit(!resolved && exit_status_for(resolved.error().kind) == kRootNotReplaceable &&
                           resolved.error().message.find("its folder " + opt_.string() +
                                                         " is not writable by this user") !=
                               std::string::npos
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner its rights back so the folder can be written and removed later. This is
  // skipped when running as root.
  if (::geteuid() != 0) fs::permissions(opt_, fs::perms::owner_all);
  // The refusal came before anything was written, so the old bytes remain.
  EXPECT_EQ(read_file(root_), old_image());
}

}  // namespace
}  // namespace quaystep::updater
