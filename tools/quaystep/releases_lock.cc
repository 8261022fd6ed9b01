/*
 * Takes an exclusive flock on the lock file of a releases folder, trying without blocking first so
 * that the waiting notice is printed only when another holder really keeps it. The descriptor is
 * owned by the ReleasesLock object, handed on by its move and closed by its destructor, which
 * releases the lock.
 */
#include "tools/quaystep/releases_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "release/atomic_file.h"

namespace quaystep::tool {
namespace fs = std::filesystem;

namespace {

// flock, restarted when a signal interrupts it.
int lock_fd(int fd, int operation) {
  // EINTR only restarts the call; any other failure returns -1 with errno set for the caller.
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::expected<ReleasesLock, std::string> ReleasesLock::acquire(const fs::path& releases_dir,
                                                               std::string_view command,
                                                               std::FILE* notice) {
  std::error_code ec;
  // Checked first so that a missing folder gets its own message rather than an open error.
  if (!fs::is_directory(releases_dir, ec)) {
    return std::unexpected("releases folder does not exist: " + display_path(releases_dir));
  }
  const fs::path path = releases_dir / kReleasesLockName;
  // O_NOFOLLOW: a link planted in the folder must not make us create or lock
  // a file elsewhere. O_NONBLOCK: opening a FIFO put there must not hang.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        0644);
  if (fd < 0) {
    // With O_NOFOLLOW, a symbolic link as the last path part makes open fail with ELOOP.
    if (errno == ELOOP) return std::unexpected("the lock file " + display_path(path) + " is a link");
    return std::unexpected(release::file_error("open the lock file", path, errno));
  }
  // Wrapped at once so that every early return below closes the descriptor.
  ReleasesLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(release::file_error("stat", path, errno));
  // Checks the opened descriptor itself, so a FIFO opened without hanging is refused here; a
  // folder already fails open, since it cannot be opened for writing.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("the lock file " + display_path(path) + " is not a regular file");
  }
  if (lock_fd(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  // Only EWOULDBLOCK means another holder; anything else fails without waiting.
  if (errno != EWOULDBLOCK) return std::unexpected(release::file_error("lock", path, errno));
  if (notice != nullptr) {
    std::fprintf(notice, "%.*s: waiting for another quaystep pack or sign on %s\n",
                 static_cast<int>(command.size()), command.data(),
                 display_path(releases_dir).c_str());
    std::fflush(notice);
  }
  // Blocks until the other holder closes its descriptor or ends.
  if (lock_fd(fd, LOCK_EX) != 0) return std::unexpected(release::file_error("lock", path, errno));
  return lock;
}

ReleasesLock::ReleasesLock(ReleasesLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReleasesLock::~ReleasesLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

}  // namespace quaystep::tool
