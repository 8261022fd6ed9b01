/*
 * Whole-file helpers for tests, plus a probe of whether a folder can be made read-only.
 * make_read_only uses the folder's mode for an ordinary user, and a read-only bind mount in a
 * private mount namespace for root. read_only_folders_refuse_writes runs it in a forked child on a
 * scratch folder, which encodes the outcome in its exit status. probe_outcome turns that status
 * into a message in the parent.
 */
#include "testing/files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quaystep::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> read_key_values(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so "A=b=c" gives key A and value b=c. A later line with the same
    // key replaces an earlier one.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop resumes where the last call stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // errno is taken before close, which could overwrite it.
      IoError error = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

bool make_read_only(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) {
    std::error_code ec;
    // Mode 0500 clears every write bit while the owner can still list and enter the folder.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, ec);
    return !ec;
  }
  if (::unshare(CLONE_NEWNS) != 0) return false;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // A bind mount keeps its source's flags, so a second remount on the new bind is what makes it
  // read-only.
  return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

namespace {

// The probe child's exit status when its read-only folder took a new file;
// any other failure exits with the errno of making the folder read-only.
constexpr int kStillWritable = 255;

// Runs in the probe's child: 0 when `folder`, made read-only, refuses to
// create `file`.
int probe_read_only(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // Cleared so that a failure which sets no errno still exits non-zero, as EPERM.
  errno = 0;
  if (!make_read_only(folder)) return errno != 0 ? errno : EPERM;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Any failure to open counts as a refused write.
  if (fd < 0) return 0;
  ::close(fd);
  return kStillWritable;
}

std::expected<void, std::string> probe_outcome(int status) {
  if (WIFSIGNALED(status)) {
    return std::unexpected("the probe died of signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) == 0) return {};
  if (WEXITSTATUS(status) == kStillWritable) {
    return std::unexpected(::geteuid() == 0
                               ? "a folder on a read-only mount still takes root's writes"
                               : "a folder without write permission still takes this "
                                 "user's writes (the file system ignores modes)");
  }
  return std::unexpected(std::string("cannot make a folder read-only") +
                         (::geteuid() == 0 ? " by a bind mount in a mount namespace of its own"
                                           : " by its mode") +
                         ": " + std::strerror(WEXITSTATUS(status)));
}

}  // namespace

std::expected<void, std::string> read_only_folders_refuse_writes(
    const std::filesystem::path& parent) {
  namespace fs = std::filesystem;
  const fs::path folder = parent / ".read-only-probe";
  const fs::path file = folder / "written";
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
  const pid_t child = ::fork();
  // _exit leaves at once, so the parent's exit handlers and stdio buffers do not run in the child.
  if (child == 0) ::_exit(probe_read_only(folder, file));
  // Saved at once, since the calls below may overwrite errno.
  const int fork_error = errno;
  int status = 0;
  if (child > 0) {
    // Retried when a signal interrupts the wait, so status ends up holding the child's outcome.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The child's mode change stays on disk, so write permission is given back before removal. The
  // child's mount went away with its namespace. Cleanup errors are ignored.
  fs::permissions(folder, fs::perms::owner_all, ec);
  fs::remove_all(folder, ec);
  if (child < 0) return std::unexpected(std::string("cannot fork: ") + std::strerror(fork_error));
  return probe_outcome(status);
}

}  // namespace quaystep::testing
