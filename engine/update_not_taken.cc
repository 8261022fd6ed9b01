// The record lives in the packages directory. Like the directory's other
// files it is read only when it is a regular file of ours (never through a
// link), and is bounded; it is replaced by a rename, so a reader sees the
// old record or the new one.
#include "engine/update_not_taken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/misc.h"
#include "base/private_dir.h"
#include "base/text.h"

namespace quaystep {
namespace {

constexpr const char* kTarget = "quaystep::app";
constexpr const char* kNotTakenRecord = ".updateNotTaken";
constexpr const char* kNotTakenTemporary = ".updateNotTaken.new";
constexpr std::size_t kMaxRecordBytes = 4096;  // a file name, a size and a digest

// "NAME\nSIZE\nSHA256\n" for `path`, or nothing when it cannot be read.
std::optional<std::string> record_text(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  Result<std::pair<std::string, std::string>> digests = calculate_sha1_sha256(path);
  if (!digests) return std::nullopt;
  return path.filename().string() + "\n" + std::to_string(size) + "\n" +
         ascii_lower(digests->second) + "\n";
}

std::optional<std::string> read_record(int dir_fd) {
  const int fd = ::openat(dir_fd, kNotTakenRecord, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::uintmax_t>(st.st_size) <= kMaxRecordBytes) {
    std::string bytes(kMaxRecordBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got <= kMaxRecordBytes) text = bytes.substr(0, got);
  }
  ::close(fd);
  return text;
}

bool write_record(int dir_fd, const std::string& text) {
  ::unlinkat(dir_fd, kNotTakenTemporary, 0);  // a name only: a link there is removed, not followed
  const int fd = ::openat(dir_fd, kNotTakenTemporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = ::fsync(fd) == 0 && written;
  written = ::close(fd) == 0 && written;
  if (!written || ::renameat(dir_fd, kNotTakenTemporary, dir_fd, kNotTakenRecord) != 0) {
    ::unlinkat(dir_fd, kNotTakenTemporary, 0);
    return false;
  }
  return true;
}

}  // namespace

void record_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  std::optional<std::string> text = record_text(package);
  if (!dir || !text || !write_record(dir->fd(), *text)) {
    QLOG_WARN(kTarget, "QuaystepApp: Cannot note that " + debug_quote_path(package) +
                           " did not take; a later start may apply it again.");
  }
}

// The name and size are compared first, so the digest is computed only for
// a likely match.
bool is_update_not_taken(const QuaystepLocator& locator, const std::filesystem::path& package) {
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  if (!dir) return false;
  const std::optional<std::string> recorded = read_record(dir->fd());
  if (!recorded) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(package, ec);
  if (ec || !recorded->starts_with(package.filename().string() + "\n" + std::to_string(size) +
                                   "\n")) {
    return false;
  }
  return record_text(package) == recorded;
}

}  // namespace quaystep
