/*
 * Opens a directory path one component at a time by descriptor, so that each check applies to what
 * was actually opened, not to a path that could change in between. PrivateDir::open splits the
 * path into a shared parent and up to two private components. open_shared opens, and may create,
 * the parent, and requires it to be sticky when others can write to it. open_private_at then opens
 * each private component relative to the previous descriptor, requiring the effective user as
 * owner and removing others' write access. Fd closes each intermediate descriptor as the next step
 * replaces it, and only the final one is released into the PrivateDir.
 */
#include "base/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace quaystep {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quaystep::private_dir";
// With O_NOFOLLOW the open fails when the last component is a symbolic link, and open_failure
// recognises that by ELOOP or ENOTDIR; O_DIRECTORY rejects anything that is not a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kSharedMode = 01777;  // as /tmp: anyone creates, nobody renames others' entries
// Group or other write bits: either one lets someone besides the owner add, remove or rename
// entries.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::string octal_mode(mode_t mode) {
  char text[8];
  // Only the permission, setuid, setgid and sticky bits, always as at least four digits: 01777
  // gives "1777", 0700 gives "0700".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A refusal is a Custom IoError of kind PermissionDenied whose message starts with "Refusing
// directory "; is_refused_directory depends on that prefix and on there being no os error code.
Error refusal(const fs::path& path, const struct stat& st, const char* reason) {
  return Error::io(IoError::custom(
      IoKind::PermissionDenied, "Refusing directory " + display_path(path) + " (owner uid " +
                                    std::to_string(st.st_uid) + ", mode " +
                                    octal_mode(st.st_mode) + "): " + reason));
}

// Closes a descriptor on every path out of a scope unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // The descriptor already held is closed before taking the other one, so assigning the next
  // step's Fd over the current one closes the previous directory.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Retries only on EINTR; callers read errno right after this returns, so nothing may run in
// between that could change it.
int open_dir_at(int parent_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(parent_fd, name, kDirFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why `name` in `parent_fd` could not be opened: a symbolic link is
// refused (whoever planted it chose where it leads), anything else is the
// system's error `code`.
Error open_failure(int parent_fd, const char* name, const fs::path& path, int code) {
  struct stat st {};
  // The link check runs only for the codes O_NOFOLLOW produces, and stats the entry itself, so the
  // refusal reports the link's own owner and mode.
  if ((code == ELOOP || code == ENOTDIR) &&
      ::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return refusal(path, st, "a symbolic link");
  }
  return Error::io(IoError::from_os(code));
}

// The shared parent may belong to anyone (the first user to need it makes
// it), but if others may write to it, only the sticky bit keeps them from
// renaming our directory away and putting one of theirs in its place.
Result<Fd> open_shared(const fs::path& shared, DirCreation creation, bool shared_by_all) {
  // The shared path is opened whole from the current directory; O_NOFOLLOW applies only to its
  // last component.
  Fd fd(open_dir_at(AT_FDCWD, shared.c_str()));
  bool made = false;
  // Creation is tried only on ENOENT; any other error falls through to open_failure below.
  if (fd.get() < 0 && errno == ENOENT && creation == DirCreation::CreateMissing) {
    std::error_code ec;
    // Ancestors of the shared parent are made with create_directories' default modes.
    if (shared.has_parent_path()) fs::create_directories(shared.parent_path(), ec);
    if (ec) return fail(Error::io(IoError::from_os(ec.value())));
    // An EEXIST here means another process made the directory first: it is then opened as that
    // process left it and checked below, and `made` stays false so its mode is not reset.
    if (::mkdir(shared.c_str(), shared_by_all ? kSharedMode : 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return fail(Error::io(IoError::last_os_error()));
    }
    fd = Fd(open_dir_at(AT_FDCWD, shared.c_str()));
  }
  // errno still belongs to the last open, since the creation branch ends with one.
  if (fd.get() < 0) return fail(open_failure(AT_FDCWD, shared.c_str(), shared, errno));
  // The umask took bits away from the mode asked for.
  if (made && shared_by_all && ::fchmod(fd.get(), kSharedMode) != 0) {
    return fail(Error::io(IoError::last_os_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(IoError::last_os_error()));
  // Writable by others without the sticky bit: refused unless we own it, in which case the sticky
  // bit is added to the current mode, e.g. 0777 becomes 01777, with a warning.
  if ((st.st_mode & kOthersWrite) != 0 && (st.st_mode & S_ISVTX) == 0) {
    if (st.st_uid != ::geteuid()) return fail(refusal(shared, st, "writable by others, not sticky"));
    if (::fchmod(fd.get(), (st.st_mode & 07777) | S_ISVTX) != 0) {
      return fail(Error::io(IoError::last_os_error()));
    }
    QLOG_WARN(kTarget, "Made " + debug_quote_path(shared) + " sticky (mode was " +
                           octal_mode(st.st_mode) + ")");
  }
  return fd;
}

Result<Fd> open_private_at(int parent_fd, const std::string& name, const fs::path& path,
                           DirCreation creation) {
  // Same open-or-create pattern as the shared parent, but relative to parent_fd; mkdirat asks for
  // 0700, and an EEXIST from a concurrent creator is left to the ownership check below.
  Fd fd(open_dir_at(parent_fd, name.c_str()));
  if (fd.get() < 0 && errno == ENOENT && creation == DirCreation::CreateMissing) {
    if (::mkdirat(parent_fd, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      return fail(Error::io(IoError::last_os_error()));
    }
    fd = Fd(open_dir_at(parent_fd, name.c_str()));
  }
  if (fd.get() < 0) return fail(open_failure(parent_fd, name.c_str(), path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(IoError::last_os_error()));
  // Ownership is checked before the mode, so another user's directory is refused even when open to
  // all, rather than changed.
  if (st.st_uid != ::geteuid()) return fail(refusal(path, st, "owned by another user"));
  if ((st.st_mode & kOthersWrite) != 0) {
    // The whole mode becomes 0700: an own directory at 0777 ends at 0700, while one at 0755,
    // having no others-write bits, is left as it is.
    if (::fchmod(fd.get(), kPrivateMode) != 0) return fail(Error::io(IoError::last_os_error()));
    QLOG_WARN(kTarget, "Tightened " + debug_quote_path(path) + " from mode " +
                           octal_mode(st.st_mode) + " to " + octal_mode(kPrivateMode));
  }
  return fd;
}

}  // namespace

Result<PrivateDir> PrivateDir::open(const fs::path& dir, DirCreation creation,
                                    bool shared_by_all) {
  fs::path target = dir;
  while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  // The last two named components are private; what is above them is the
  // shared parent.
  std::vector<fs::path> chain;  // full paths, outermost first
  fs::path shared = target;
  // For "/var/tmp/q/id/packages" the chain is {".../id", ".../id/packages"} and shared is
  // "/var/tmp/q"; for "id/packages" shared ends empty and becomes "." below.
  while (chain.size() < 2 && shared.has_filename() && shared.has_relative_path()) {
    chain.insert(chain.begin(), shared);
    shared = shared.parent_path();
  }
  // A root or empty path leaves no component to make private.
  if (chain.empty()) return fail(Error::io(IoError::from_os(EINVAL)));
  if (shared.empty()) shared = ".";

  Result<Fd> parent = open_shared(shared, creation, shared_by_all);
  if (!parent) return fail(std::move(parent.error()));
  Fd current = std::move(*parent);
  for (const fs::path& step : chain) {
    // Each step is opened by its last name relative to the previous descriptor; the full path is
    // used only in messages.
    Result<Fd> next = open_private_at(current.get(), step.filename().native(), step, creation);
    if (!next) return fail(std::move(next.error()));
    current = std::move(*next);
  }
  // The shared parent and the id directory were closed as `current` was reassigned; only the last
  // descriptor passes to the PrivateDir.
  return PrivateDir(target, current.release());
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  // Marks the source as holding nothing, so its destructor closes no descriptor that is now ours.
  other.fd_ = -1;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    // Our current descriptor is closed before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_refused_directory(const Error& error) {
  // Tells a refusal from a system failure by the three marks refusal() sets: no os error code,
  // kind PermissionDenied and the message prefix.
  const IoError* io = error.io_error();
  return io != nullptr && !io->raw_os_error() && io->kind() == IoKind::PermissionDenied &&
         io->message().starts_with("Refusing directory ");
}

bool is_own_regular_file(int dir_fd, const char* name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW stats a link as itself, so a link pointing at one of our files does not
  // count as ours.
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

IoResult<void> remove_foreign_entry(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An absent entry counts as done, with nothing removed.
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last_os_error());
  }
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return {};
  // Anything that is not our regular file is unlinked; a directory is removed with AT_REMOVEDIR,
  // which succeeds only when it is empty.
  if (::unlinkat(dir_fd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace quaystep
