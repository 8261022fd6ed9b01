// runtime/mount.h
//
// An AppImage's squashfs image mounted read-only (also nosuid, nodev)
// through FUSE 3, served by libsquashfuse's low-level operations on a
// thread of this process. The mount lives as long as the ImageMount: stop()
// (or the destructor) detaches it lazily, so that it leaves the mount table
// at once even while some process still has a file of it open, and removes
// the mount point. Once this process ends, whatever still held a file of
// the image gets errors: nothing of the mount outlives the runtime.
//
// Without root, mounting goes through the set-user-ID fusermount3, as
// libfuse does it; as root, through mount(2). Either way /dev/fuse must be
// there.
//
// One ImageMount per image; start() and stop() on one thread. The serving
// thread blocks every signal, so that the process's signals reach the
// thread that waits for them.
#ifndef RUNTIME_MOUNT_H_
#define RUNTIME_MOUNT_H_

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;
struct sqfs_ll;

namespace quaystep::runtime {

// Where this machine's FUSE pieces are looked for.
struct FuseSetup {
  std::string device = "/dev/fuse";
  // fusermount3 is looked for in these folders, then in PATH, as libfuse
  // does. Only needed without root.
  std::vector<std::string> fusermount_dirs = {"/usr/bin", "/bin"};
  bool as_root = false;
};

// The setup of this process: the defaults, as_root from the effective user.
FuseSetup this_machine();

// Why FUSE cannot be used here, found before trying to mount: no device,
// a device this user may not open, or no fusermount3 (without root).
// nullopt when nothing is seen to be missing.
std::optional<std::string> fuse_missing(const FuseSetup& setup);

struct MountFailure {
  // True when FUSE itself is not available (no device, no fusermount3, the
  // mount refused): running with the image extracted is the way out. False
  // when the image cannot be read.
  bool fuse_unavailable = false;
  std::string cause;
};

class ImageMount {
 public:
  // Mounts the image at `offset` in `image_fd` (kept open by the caller
  // until stop()) on the existing empty directory `mount_dir`, and starts
  // serving it. libfuse's own words on a refused mount become the cause.
  static std::expected<std::unique_ptr<ImageMount>, MountFailure> start(int image_fd,
                                                                        std::uint64_t offset,
                                                                        const std::string& mount_dir);
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;
  ~ImageMount();

  const std::string& dir() const { return dir_; }
  // Unmounts (lazily), waits a moment for the serving thread and removes
  // the mount point. Once only; later calls do nothing.
  void stop();

 private:
  ImageMount(sqfs_ll* ll, fuse_session* session, std::string dir, int image_fd)
      : ll_(ll), session_(session), dir_(std::move(dir)), image_fd_(image_fd) {}
  void serve();

  sqfs_ll* ll_;
  fuse_session* session_;
  std::string dir_;
  int image_fd_;  // ours: a duplicate libsquashfuse reads
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable loop_ended_;
  bool loop_done_ = false;
  bool stopped_ = false;
};

}  // namespace quaystep::runtime

#endif  // RUNTIME_MOUNT_H_
