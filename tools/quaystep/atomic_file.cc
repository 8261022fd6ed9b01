/*
 * Implements the helpers declared in atomic_file.h with raw POSIX calls, so every failure message
 * carries the errno text. write_file_atomically writes a temporary file for this process in the
 * target's folder, flushes it, renames it over the target and then flushes the folder.
 * read_whole_file reads a file in 64 KiB chunks until end of file.
 */
#include "tools/quaystep/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaystep::tool {
namespace {

// Builds messages such as "cannot write DIR/.f.tmp-42: No space left on device" from the action,
// the path and strerror.
std::string failure(const std::string& what, const std::filesystem::path& path, int error) {
  return "cannot " + what + " " + path.string() + ": " + std::strerror(error);
}

// Loops because write may accept fewer bytes than asked. It retries on EINTR, and on any other
// error it returns false with errno still set for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  // A bare file name has no parent path, so the temporary file goes into the current folder. That
  // keeps it in the target's folder, where rename can move it in place.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::filesystem::path tmp =
      dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  // O_TRUNC empties a temporary file left behind by an earlier process that had the same pid.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(failure("create", tmp, errno));
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    // errno is saved here because close and unlink below may overwrite it.
    const int error = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(failure("write", tmp, error));
  }
  // close can report a deferred write error, so it is checked before rename makes the file visible
  // under the target's name.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(failure("replace", path, error));
  }
  // The rename is durable only once the directory itself is flushed.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder flush reports nothing. By this point the new file is already in place, so the
  // function succeeds even if the folder cannot be opened or flushed.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  std::string bytes;
  // A 64 KiB stack buffer. The string grows by whatever each read returns, and a read of 0 bytes
  // marks the end of the file.
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure("read", path, error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace quaystep::tool
