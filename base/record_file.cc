/*
 * Reads and replaces small per-user record files relative to a directory descriptor.
 * read_private_record opens the entry without following a link and without blocking on a FIFO. It
 * then checks through fstat that the entry is a regular file owned by the effective user, and
 * reads at most one byte past the bound. Writing goes through write_new_file, which exclusively
 * creates a fresh 0600 file, writes it and fsyncs it; the caller then renames it over the record.
 * The path overload derives a per-process, per-thread temporary name and calls the descriptor
 * overload.
 */
#include "base/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "base/io.h"

namespace quaystep {

IoResult<std::string> read_private_record(int dir_fd, const char* name, std::size_t max_bytes) {
  int opened;
  do {
    opened = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  const UniqueFd fd(opened);
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  // The checks run on the opened descriptor rather than the name, so replacing the entry after the
  // open cannot change what is read.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "the record is not a regular file of this user"));
  }
  const auto too_large = [&] {
    return std::unexpected(IoError::custom(
        IoKind::InvalidData, "the record is larger than " + std::to_string(max_bytes) + " bytes"));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the bound tells a file that grew since fstat.
  std::string bytes(max_bytes + 1, '\0');
  std::size_t got = 0;
  // Reads until end of file or until max_bytes + 1 bytes arrive; with max_bytes 16, a file that
  // grew to 20 bytes fills all 17 slots and is refused below.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large();
  bytes.resize(got);
  return bytes;
}

namespace {

IoResult<void> write_new_file(int dir_fd, const char* name, std::string_view bytes) {
  int opened;
  do {
    opened = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (opened < 0 && errno == EINTR);
  UniqueFd fd(opened);
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  if (IoResult<void> written = write_all(fd.get(), bytes); !written) return written;
  // The data reaches disk before the rename, so the record name is never moved onto a file whose
  // contents were not flushed.
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  return fd.close();
}

}  // namespace

IoResult<void> write_private_record(int dir_fd, const char* name, const char* temporary,
                                    std::string_view bytes) {
  ::unlinkat(dir_fd, temporary, 0);  // left by a process that died while writing
  IoResult<void> written = write_new_file(dir_fd, temporary, bytes);
  // The rename runs only after a complete write, and a failed rename turns the result into the
  // error, so the single cleanup below covers both failures.
  if (written && ::renameat(dir_fd, temporary, dir_fd, name) != 0) {
    written = std::unexpected(IoError::last_os_error());
  }
  if (!written) ::unlinkat(dir_fd, temporary, 0);
  return written;
}

IoResult<void> write_private_record(const std::filesystem::path& path, std::string_view bytes) {
  // The thread's hash is cut to six digits; for example, pid 4242 yields a name like
  // "PATH.tmp-4242-123456".
  const std::size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
  const std::filesystem::path temporary = path.native() + ".tmp-" + std::to_string(::getpid()) +
                                          "-" + std::to_string(thread % 1000000);
  return write_private_record(AT_FDCWD, path.c_str(), temporary.c_str(), bytes);
}

}  // namespace quaystep
