#include "base/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/misc.h"

namespace quaystep {
namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoError failure(const char* what, int code) {
  return IoError::custom(IoKind::Other, std::string(what) + IoError::from_os(code).to_string());
}

}  // namespace

IoResult<int> LockFile::unix_exclusive_lock(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  const char* name = path.c_str();
  // Never through a link: one planted in the packages directory would
  // have us create or truncate whatever file it names.
  int fd = open_retrying(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ELOOP) {
    fd = open_retrying(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return std::unexpected(failure("Failed to open lock file: ", errno));

  // An open-file-description lock rather than lockf: a process-owned record
  // lock would let a second LockFile in this process through, and closing
  // either descriptor would drop the lock for both.
  struct flock whole_file {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  whole_file.l_start = 0;
  whole_file.l_len = 0;  // to the end of the file and beyond
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &whole_file);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(failure("Failed to lock file: ", code));
  }
  return fd;
}

IoResult<LockFile> LockFile::try_acquire_lock(const std::filesystem::path& path) {
  std::filesystem::path owned = path;
  IoResult<int> fd = retry_io([&] { return unix_exclusive_lock(owned); });
  if (!fd) return std::unexpected(std::move(fd.error()));
  return LockFile(std::move(owned), *fd);
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  fd_ = -1;
}

}  // namespace quaystep
