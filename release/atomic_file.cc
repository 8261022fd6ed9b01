/*
 * Writes files so that the target changes in one rename. create() opens an unnamed O_TMPFILE in
 * the target's directory, or a hidden per-process name when the file system refuses that, and
 * write() fills it. commit() sets the mode, syncs, names an unnamed file through /proc/self/fd,
 * renames it over the target and syncs the directory. Every failure in commit() goes through
 * discard(), which the destructor also calls, so an abandoned object leaves no name behind. Hidden
 * names carry the writer's PID, which lets remove_stale_temps() delete those whose process has
 * gone.
 */
#include "release/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <cstring>

namespace quaystep::release {
namespace fs = std::filesystem;
namespace {

// A bare file name has no parent path; "." keeps open() and the directory scan in the working
// directory.
fs::path directory_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Failures to open or sync are ignored; its one caller runs it only after the rename has
// succeeded.
void flush_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string file_error(std::string_view what, const fs::path& path, int error) {
  return "cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::unexpected<Failure> fail_file(std::string_view what, const fs::path& path, int error) {
  return fail(ErrorKind::Io, file_error(what, path, error));
}

// Example: target "cfg/app.json" in process 4242 gives "cfg/.app.json.tmp-4242".
fs::path temp_name_for(const fs::path& target, pid_t pid) {
  return directory_of(target) /
         ("." + target.filename().string() + ".tmp-" + std::to_string(pid));
}

void remove_stale_temps(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code ec;
  // The error code absorbs a missing or unreadable directory, and the loop then sees no entries.
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_of(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // "PID", or "PID.XXXXXX" for the archive library's own temporary beside it.
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // ".app.json.tmp-4242" and ".app.json.tmp-4242.Xy12ab" pass; a bare prefix parses as 0 and is
    // skipped, as is any other suffix.
    if (end == nullptr || (*end != '\0' && *end != '.') || pid <= 0) continue;
    // Signal 0 only probes. Success or EPERM means the process still exists, so only ESRCH
    // deletes; this process's own temporaries always survive.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(entry.path().c_str());
  }
}

Outcome<AtomicFile> AtomicFile::create(const fs::path& target, mode_t mode) {
  remove_stale_temps(target);
  const fs::path dir = directory_of(target);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return AtomicFile(target, {}, fd, mode);
  // These three errors mean O_TMPFILE is unavailable here; anything else, such as a missing
  // directory, is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return fail_file("create a file in", dir, errno);
  }
  const fs::path temp = temp_name_for(target, ::getpid());
  // O_TRUNC empties a leftover from an earlier object in this same process.
  fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail_file("create", temp, errno);
  return AtomicFile(target, temp, fd, mode);
}

// The moved-from object ends with fd -1 and an empty name, so its destructor closes and unlinks
// nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      named_temp_(std::move(other.named_temp_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_) {
  other.named_temp_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

// Clearing the name makes a second call, such as from the destructor after a failed commit, a
// no-op.
void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!named_temp_.empty()) ::unlink(named_temp_.c_str());
  named_temp_.clear();
}

// Loops because write() may take fewer bytes than asked, and retries on EINTR. After commit() fd_
// is -1, so write() then fails with EBADF.
Outcome<void> AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_file("write", target_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Outcome<void> AtomicFile::commit() {
  // The umask applied at creation; the requested mode is what the caller wants.
  if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
    const int error = errno;
    discard();
    return fail_file("write", target_, error);
  }
  if (named_temp_.empty()) {
    const fs::path temp = temp_name_for(target_, ::getpid());
    ::unlink(temp.c_str());
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int error = errno;
      discard();
      return fail_file("name", temp, error);
    }
    named_temp_ = temp;
  }
  // close() is checked because a delayed write error can surface there. If the rename fails,
  // discard() unlinks the named temporary and the target stays untouched.
  if (::close(std::exchange(fd_, -1)) != 0 || ::rename(named_temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return fail_file("replace", target_, error);
  }
  // The name now belongs to the target, so it must not be unlinked by discard().
  named_temp_.clear();
  // The rename is durable only once the directory itself is flushed.
  flush_directory(directory_of(target_));
  return {};
}

Outcome<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

// Reads 64 KiB at a time until read() returns 0, so the size need not be known in advance.
Outcome<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_file("open", path, errno);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail_file("read", path, error);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace quaystep::release
