// runtime/mount.cc: libsquashfuse's low-level operations over a FUSE 3
// session.
#include "runtime/mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/io.h"
#include "runtime/squashfs.h"

namespace quaystep::runtime {

namespace {

// How long stop() waits for the serving thread once the mount is gone.
// It ends at once unless a process left behind still reads the image; the
// process is ending anyway, so it is not waited for longer.
constexpr auto kLoopEndWait = std::chrono::seconds(2);
// What is kept of libfuse's words on a refused mount.
constexpr std::size_t kMessageTailBytes = 1024;

std::string os_error(int error) { return std::strerror(error); }

bool is_executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool fusermount_found(const FuseSetup& setup) {
  for (const std::string& dir : setup.fusermount_dirs) {
    if (is_executable(dir + "/fusermount3")) return true;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && is_executable(std::string(dir) + "/fusermount3")) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// The last non-empty line of `text`.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Standard error redirected into memory while it lives: libfuse (and the
// fusermount3 it starts) tells why a mount was refused only there, and we
// tell it in one message of ours instead. Only while no other thread runs.
class StderrCapture {
 public:
  StderrCapture() {
    memory_ = UniqueFd(::memfd_create("quaystep-runtime-stderr", MFD_CLOEXEC));
    saved_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (memory_.valid() && saved_.valid()) active_ = ::dup2(memory_.get(), STDERR_FILENO) >= 0;
  }
  ~StderrCapture() { end(); }
  // Restores standard error; gives the tail of what was written meanwhile.
  std::string end() {
    if (!active_) return {};
    active_ = false;
    ::dup2(saved_.get(), STDERR_FILENO);
    const off_t size = ::lseek(memory_.get(), 0, SEEK_END);
    const off_t from = size > static_cast<off_t>(kMessageTailBytes)
                           ? size - static_cast<off_t>(kMessageTailBytes)
                           : 0;
    ::lseek(memory_.get(), from, SEEK_SET);
    auto text = read_all(memory_.get());
    return text ? *text : std::string();
  }

 private:
  UniqueFd memory_, saved_;
  bool active_ = false;
};

fuse_lowlevel_ops squashfs_operations() {
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.lookup = sqfs_ll_op_lookup;
  ops.forget = sqfs_ll_op_forget;
  ops.getattr = sqfs_ll_op_getattr;
  ops.readlink = sqfs_ll_op_readlink;
  ops.open = sqfs_ll_op_open;
  ops.read = sqfs_ll_op_read;
  ops.release = sqfs_ll_op_release;
  ops.opendir = sqfs_ll_op_opendir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.statfs = stfs_ll_op_statfs;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.create = sqfs_ll_op_create;
  return ops;
}

void destroy_ll(sqfs_ll* ll) {
  sqfs_ll_destroy(ll);
  std::free(ll);
}

}  // namespace

FuseSetup this_machine() {
  FuseSetup setup;
  setup.as_root = ::geteuid() == 0;
  return setup;
}

std::optional<std::string> fuse_missing(const FuseSetup& setup) {
  struct stat st;
  if (::stat(setup.device.c_str(), &st) != 0) {
    return "there is no " + setup.device +
           " (the fuse kernel module is not loaded, or a container does not pass it in)";
  }
  if (!S_ISCHR(st.st_mode)) return setup.device + " is not a device";
  // libfuse opens the device itself first, for every user, and gives up
  // when it may not (it tries fusermount3 only when mount(2) is refused).
  UniqueFd device(::open(setup.device.c_str(), O_RDWR | O_CLOEXEC));
  if (!device.valid()) return "cannot open " + setup.device + ": " + os_error(errno);
  if (!setup.as_root && !fusermount_found(setup)) {
    return "fusermount3 is missing (Debian and Ubuntu: the package fuse3)";
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<ImageMount>, MountFailure> ImageMount::start(
    int image_fd, std::uint64_t offset, const std::string& mount_dir) {
  if (auto missing = fuse_missing(this_machine())) {
    return std::unexpected(MountFailure{true, *missing});
  }
  UniqueFd fd(::fcntl(image_fd, F_DUPFD_CLOEXEC, 3));
  if (!fd.valid()) return std::unexpected(MountFailure{false, os_error(errno)});
  auto* ll = static_cast<sqfs_ll*>(std::calloc(1, sizeof(sqfs_ll)));
  if (ll == nullptr) return std::unexpected(MountFailure{false, "out of memory"});
  if (sqfs_init(&ll->fs, fd.get(), static_cast<std::size_t>(offset)) != SQFS_OK) {
    std::free(ll);
    return std::unexpected(MountFailure{
        false, "its squashfs image is damaged or uses a compression this runtime lacks"});
  }
  if (sqfs_ll_init(ll) != SQFS_OK) {
    sqfs_destroy(&ll->fs);
    std::free(ll);
    return std::unexpected(MountFailure{false, "its squashfs image cannot be served"});
  }

  // Read-only, and nothing in the image may act as a device or raise
  // rights, whoever made it.
  char program[] = "quaystep-runtime";
  char option[] = "-o";
  char options[] = "ro,nosuid,nodev,fsname=quaystep-runtime";
  char* argv[] = {program, option, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const fuse_lowlevel_ops ops = squashfs_operations();
  StderrCapture capture;
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, ll);
  fuse_opt_free_args(&args);
  const bool mounted = session != nullptr && fuse_session_mount(session, mount_dir.c_str()) == 0;
  const std::string said = last_line(capture.end());
  if (!mounted) {
    if (session != nullptr) fuse_session_destroy(session);
    destroy_ll(ll);
    return std::unexpected(MountFailure{
        true, "the mount was refused" + (said.empty() ? std::string() : " (" + said + ")")});
  }
  std::unique_ptr<ImageMount> mount(new ImageMount(ll, session, mount_dir, fd.release()));
  mount->loop_ = std::thread(&ImageMount::serve, mount.get());
  return mount;
}

void ImageMount::serve() {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  fuse_session_loop(session_);
  std::lock_guard lock(mutex_);
  loop_done_ = true;
  loop_ended_.notify_all();
}

void ImageMount::stop() {
  if (stopped_) return;
  stopped_ = true;
  fuse_session_exit(session_);
  // Lazy: the mount leaves the table now even while a file of it is still
  // open somewhere; it also closes the device, which ends the loop once
  // the kernel lets go of the connection.
  fuse_session_unmount(session_);
  bool ended;
  {
    std::unique_lock lock(mutex_);
    ended = loop_ended_.wait_for(lock, kLoopEndWait, [this] { return loop_done_; });
  }
  if (ended) {
    loop_.join();
    fuse_session_destroy(session_);
    destroy_ll(ll_);
    ::close(image_fd_);
  } else {
    // A process left behind holds the image open and the loop is still
    // reading: it is left to end with this process.
    loop_.detach();
  }
  ::rmdir(dir_.c_str());
}

ImageMount::~ImageMount() { stop(); }

}  // namespace quaystep::runtime
