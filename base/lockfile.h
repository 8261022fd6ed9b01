// base/lockfile.h
//
// LockFile holds an exclusive advisory lock on one file, so that two
// downloads never work in the packages directory at once. Destroying the
// object closes the descriptor, which releases the lock; there is no other
// unlock, and the file stays on disk.
//
// The lock belongs to the open file description (fcntl F_OFD_SETLK over the
// whole file), not to the process: it keeps out other processes (including
// ones using lockf or plain fcntl record locks) and other LockFile objects
// of this process alike, so two threads of one host cannot both write the
// same partial download. A LockFile may be moved to another thread; it is
// not meant to be shared between threads.
#ifndef BASE_LOCKFILE_H_
#define BASE_LOCKFILE_H_

#include <filesystem>

#include "base/io_error.h"

namespace quaystep {

class LockFile {
 public:
  // One attempt: opens "path" read-write (creating it, mode 0666 before the
  // umask, when that fails; never through a symbolic link) and takes the
  // lock without waiting. Gives the
  // descriptor, which the caller then owns, or
  //   Custom(Other, "Failed to open lock file: {cause}") /
  //   Custom(Other, "Failed to lock file: {cause}"),
  // or an InvalidInput error for a path holding a NUL byte.
  [[nodiscard]] static IoResult<int> unix_exclusive_lock(const std::filesystem::path& path);

  // unix_exclusive_lock under retry_io: a lock held elsewhere throughout
  // gives the last attempt's error after about two seconds.
  [[nodiscard]] static IoResult<LockFile> try_acquire_lock(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;  // "other" no longer holds the lock
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;  // -1 after a move
};

}  // namespace quaystep

#endif  // BASE_LOCKFILE_H_
