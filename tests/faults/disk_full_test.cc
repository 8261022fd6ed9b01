// Downloads into a packages directory on a disk that runs full: a small
// tmpfs mounted over it. The download must fail with an I/O error, leave
// no final package, and succeed once the disk has room again; a download
// that continues a cut one and runs out of room keeps a correct beginning
// of the package (or nothing), which the next download completes. The
// same for the updater replacing a real AppImage that sits on a full disk: the
// old AppImage stays intact and starts again, and the log says why. Needs
// the right to mount; skipped without it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/package_builder.h"
#include "testing/real_appimage.h"
#include "testing/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

using manager_test::listing;
using manager_test::write_file_or_die;
namespace fs = std::filesystem;

// A tmpfs mounted over `dir` for the life of the object, detached when it
// goes (so that a descriptor left open cannot keep it mounted).
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = errno;
  }
  ~SmallDisk() {
    if (error_ == 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  int error() const { return error_; }  // of the mount; 0 when mounted
  // Gives the disk room again, keeping its files.
  bool make_room() { return resize("size=16m,nr_inodes=1000"); }
  // Gives the disk these options, keeping its files (it must hold them).
  bool resize(const std::string& options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path dir_;
  int error_ = 0;
};

// Moves this process into a mount namespace of its own, where mounts are
// not shared with the system, so that a test dying with its tmpfs mounted
// leaves nothing mounted behind. Where that is not allowed the mounts stay
// in the system's namespace and the destructor above has to undo them.
void use_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

std::size_t pages(std::size_t bytes) { return (bytes + 4095) / 4096; }

TEST(DiskFull, DownloadFailsWithAnIoErrorAndSucceedsOnceThereIsRoom) {
  use_private_mounts();  // first, while this process has one thread
  const fault_test::NoRetryPauses no_pauses;
  const manager_test::DeltaRelease release;
  fault_test::ReleaseServer server(release);
  const std::size_t base_pages = pages(release.base_bytes.size());
  const std::size_t delta_pages = pages(release.d1_bytes.size()) + pages(release.d2_bytes.size());
  ASSERT_LT(delta_pages + 4, pages(release.target_bytes.size()));

  struct Case {
    const char* name;
    std::string options;  // of the tmpfs
    bool delta_way;       // the base package is there and the update names deltas
    std::string error;    // the error's text; a plain ENOSPC when empty
  };
  const std::string no_space = std::string(std::strerror(ENOSPC)) + " (os error " +
                               std::to_string(ENOSPC) + ")";
  const Case cases[] = {
      {"the package does not fit", "size=32k", false, ""},
      // The deltas fit, the rebuilt package does not; the full one neither.
      {"the rebuilt package does not fit",
       "size=" + std::to_string((base_pages + delta_pages + 4) * 4) + "k", true, ""},
      // Room for the lock file, but not for the partial file.
      {"the partial file cannot be created", "size=16m,nr_inodes=2", false, ""},
      {"the lock file cannot be created", "size=16m,nr_inodes=1", false,
       "IO error: Failed to open lock file: " + no_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_test::InstallTree tree(manager_test::app_fields("1.0.0"));
    const fs::path packages = tree.packages();
    SmallDisk disk(packages, c.options);
    if (disk.error() == EPERM) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(EPERM);
    ASSERT_EQ(disk.error(), 0) << std::strerror(disk.error());

    UpdateInfo info;
    info.TargetAsset = release.target;
    if (c.delta_way) {
      write_file_or_die(packages / release.base.FileName, release.base_bytes);
      info = manager_test::delta_update(packages, release);
    }
    const std::set<std::string> before = listing(packages);
    const UpdateManager manager = manager_test::manager_for(tree, server.base_url());
    auto [sender, receiver] = make_progress_channel();
    testing::LogCapture capture;
    const Result<void> done = manager.download_updates(info, std::move(sender));
    manager_test::drain(receiver);

    ASSERT_FALSE(done) << "a download onto a full disk was reported as a success";
    EXPECT_EQ(done.error().kind(), ErrorKind::Io) << done.error().to_string();
    if (!c.error.empty()) {
      EXPECT_EQ(done.error().to_string(), c.error);
    } else {
      ASSERT_NE(done.error().io_error(), nullptr);
      EXPECT_EQ(done.error().io_error()->raw_os_error(), ENOSPC) << done.error().to_string();
    }
    EXPECT_FALSE(fs::exists(packages / release.target.FileName));
    EXPECT_TRUE(fault_test::packages_verify(packages, {release.base, release.d1, release.d2}));
    std::vector<std::string> unexpected;
    for (const std::string& name : fault_test::new_files_besides_partials(before, listing(packages))) {
      // Deltas downloaded on the way stay until a download succeeds.
      if (name != release.d1.FileName && name != release.d2.FileName) unexpected.push_back(name);
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    if (c.delta_way) {
      const std::vector<std::string> messages = capture.messages("quaystep::manager");
      EXPECT_NE(std::ranges::find(messages, "Falling back to full update..."), messages.end());
      EXPECT_NE(std::ranges::find_if(messages,
                                     [](const std::string& m) {
                                       return m.starts_with("Error applying delta updates: ") &&
                                              m.find("cannot write") != std::string::npos;
                                     }),
                messages.end())
          << "the updater did not run out of room";
    }

    ASSERT_TRUE(disk.make_room());
    const Result<void> again = manager.download_updates(info);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(fault_test::package_verifies(packages / release.target.FileName, release.target));
    EXPECT_EQ(listing(packages), (std::set<std::string>{".quaystep_lock", release.target.FileName}));
  }
}

TEST(DiskFull, ContinuedDownloadLeavesACorrectBeginningAndTheNextOneCompletesIt) {
  use_private_mounts();
  const fault_test::NoRetryPauses no_pauses;
  const manager_test::DeltaRelease release;
  fault_test::ReleaseServer server(release);
  const std::string& package = release.target_bytes;
  const std::size_t cut = package.size() / 4;
  std::vector<std::string> ranges;
  std::mutex ranges_mutex;
  std::size_t cuts_left = 1;
  server.set_responder([&](testing::HttpConnection& c, const std::string&,
                           const std::string& body) {
    std::lock_guard lock(ranges_mutex);
    ranges.push_back(c.header("Range"));
    testing::serve_ranged(c, {body, "\"t1\"", "", cuts_left > 0 ? cut : std::string::npos});
    if (cuts_left > 0) --cuts_left;
  });

  manager_test::InstallTree tree(manager_test::app_fields("1.0.0"));
  const fs::path packages = tree.packages();
  SmallDisk disk(packages, "size=16m,nr_inodes=1000");
  if (disk.error() == EPERM) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(EPERM);
  ASSERT_EQ(disk.error(), 0) << std::strerror(disk.error());
  UpdateInfo info;
  info.TargetAsset = release.target;
  const UpdateManager manager = manager_test::manager_for(tree, server.base_url());
  const fs::path partial = packages / "App-1.2.0-full.partial";

  ASSERT_FALSE(manager.download_updates(info));  // cut: the partial file and its record stay
  ASSERT_EQ(fs::file_size(partial), cut);
  // Room for what is there and half of the rest (the record and the lock
  // file take a page each).
  const std::size_t room = pages(cut) + 2 + pages(package.size() - cut) / 2;
  ASSERT_TRUE(disk.resize("size=" + std::to_string(room * 4) + "k,nr_inodes=1000"));
  const Result<void> full = manager.download_updates(info);
  ASSERT_FALSE(full) << "a download onto a full disk was reported as a success";
  ASSERT_NE(full.error().io_error(), nullptr) << full.error().to_string();
  EXPECT_EQ(full.error().io_error()->raw_os_error(), ENOSPC) << full.error().to_string();
  EXPECT_FALSE(fs::exists(packages / release.target.FileName));
  if (fs::exists(partial)) {
    const std::string kept = testing::read_file(partial);
    EXPECT_GT(kept.size(), cut);
    EXPECT_TRUE(package.starts_with(kept)) << "the partial file is not a beginning of the package";
  }

  ASSERT_TRUE(disk.make_room());
  const Result<void> again = manager.download_updates(info);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(fault_test::package_verifies(packages / release.target.FileName, release.target));
  EXPECT_EQ(listing(packages), (std::set<std::string>{".quaystep_lock", release.target.FileName}));
  std::lock_guard lock(ranges_mutex);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(cut) + "-");
  EXPECT_TRUE(ranges[2].starts_with("bytes=")) << "the full disk's beginning was not continued";
}

TEST(DiskFull, ApplyKeepsAndRestartsTheOldAppImageAndSaysWhy) {
  use_private_mounts();
  const testing::TempDir dir;
  const fs::path opt = dir.path() / "opt";
  const fs::path packages = dir.path() / "packages";
  fs::create_directories(packages);
  // Real AppImages; the old one, started again, says how it was started.
  std::printf("AppImages run %s\n", testing::appimage_way().c_str());
  const fs::path root = opt / "App.AppImage";
  const fs::path started = dir.path() / "started";
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const std::string old_app = testing::fixture_appimage(
      "old release", 100 * 1024,
      "#!/bin/sh\necho \"${QUAYSTEP_RESTART-}/${QUAYSTEP_UPDATE_FAILED-} $1\" > \"$DISK_FULL_STARTED.tmp\" && "
      "mv \"$DISK_FULL_STARTED.tmp\" \"$DISK_FULL_STARTED\"\n");
  // Room for the old AppImage, not for a second, larger one beside it. The
  // runtime in front of both is larger in a sanitizer build, so the room
  // follows the old image's size.
  SmallDisk disk(opt, "size=" + std::to_string(old_app.size() / 1024 + 512) + "k");
  if (disk.error() == EPERM) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(EPERM);
  ASSERT_EQ(disk.error(), 0) << std::strerror(disk.error());
  ASSERT_TRUE(testing::write_file(root, old_app));
  fs::permissions(root, fs::perms(0755));
  testing::ManifestFields fields;
  fields.id = "App";
  fields.version = "1.2.0";
  const fs::path package = packages / "App-1.2.0-full.nupkg";
  ASSERT_TRUE(testing::write_file(
      package, testing::full_package(fields, {{"lib/app/App.AppImage",
                                               testing::fixture_appimage("new release", 1536 * 1024),
                                               testing::Compression::Stored}})));
  // What the updater's restart inherits: where the old AppImage reports,
  // and how it may run here.
  ::setenv("DISK_FULL_STARTED", started.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  if (testing::why_no_fuse_mount()) ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);

  const pid_t updater = testing::start_child(
      QUAYSTEP_UPDATER_PATH,
      {"apply", "--package", package.native(), "--waitPid", "999999999", "--silent", "--root",
       root.native(), "--packageDir", packages.native(), "--id", "App", "--", "again"});
  const std::string log_text = [&] {
    EXPECT_EQ(testing::wait_child(updater, fault_test::kBound), 4);  // install failed
    return testing::read_file(packages / "UpdateNix.log");
  }();
  EXPECT_NE(log_text.find(std::strerror(ENOSPC)), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("the installed AppImage was kept"), std::string::npos) << log_text;
  EXPECT_EQ(testing::read_file(root), old_app);
  EXPECT_EQ(listing(opt), (std::set<std::string>{"App.AppImage"}));
  ASSERT_TRUE(manager_test::wait_until([&] { return fs::exists(started); }));
  // Started as the old version after a failure, not as after an update.
  EXPECT_EQ(testing::read_file(started), "/4 again\n");
  // Its runtime takes its mount (or extraction) down once AppRun has ended.
  EXPECT_TRUE(manager_test::wait_until([&] { return fs::is_empty(tmp); }));
  ::unsetenv("DISK_FULL_STARTED");
  ::unsetenv("TMPDIR");
  ::unsetenv("APPIMAGE_EXTRACT_AND_RUN");
}

}  // namespace
}  // namespace quaystep
