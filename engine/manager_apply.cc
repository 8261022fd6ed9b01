// Handing a downloaded package to the updater's "apply" command, which
// waits for this process to end, installs the package and (unless told not
// to) starts the application again.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/bundle.h"
#include "base/exit_gate.h"
#include "base/io.h"
#include "base/log.h"
#include "engine/manager.h"
#include "base/process.h"
#include "format/semver.h"
#include "base/text.h"
#include "engine/update_not_taken.h"
#include "engine/withdrawn_record.h"

namespace quaystep {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "quaystep::manager";

Error cannot_replace(const fs::path& appimage, const std::string& why, IoKind kind) {
  return Error::io(IoError::custom(
      kind, "Cannot update the AppImage " + display_path(appimage) + ": " + why));
}
// Names the updater's descriptor that it closes once it runs from its
// private copy.
constexpr const char* kUpdaterReadyVariable = "UPDATENIX_READY_FD";
// Making the copy takes milliseconds; a stuck updater must not keep the
// application from closing for long.
constexpr int kPrivateCopyWaitMs = 10000;

// Returns once the pipe's write end is closed everywhere (the updater made
// its copy, or ended), or after kPrivateCopyWaitMs.
void wait_for_private_copy(int ready_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPrivateCopyWaitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      QLOG_WARN(kTarget, "The updater has not said it runs from its private copy; going on");
      return;
    }
    pollfd watch{ready_fd, POLLIN, 0};
    const int rc = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0) continue;
    char byte;
    const ssize_t n = ::read(ready_fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}
}  // namespace

// The updater replaces the AppImage by renaming a new file over it, which
// needs a regular file in a folder this user may write. Finding that out
// only after the application has closed would leave the user without it,
// so every way of starting the updater asks first.
Result<void> check_appimage_replaceable(const fs::path& appimage) {
  char resolved[PATH_MAX];
  if (::realpath(appimage.c_str(), resolved) == nullptr) {
    const int code = errno;
    return fail(cannot_replace(appimage, std::strerror(code), io_kind_from_errno(code)));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(cannot_replace(appimage, "it is not a regular file", IoKind::InvalidInput));
  }
  const fs::path folder = fs::path(resolved).parent_path();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int code = errno;
    return fail(cannot_replace(appimage,
                               "its folder " + display_path(folder) +
                                   " is not writable by this user (" + std::strerror(code) + ")",
                               io_kind_from_errno(code)));
  }
  return {};
}

Result<void> UpdateManager::unsafe_apply_updates(
    const QuaystepAsset& asset, bool silent, bool restart,
    const std::vector<std::string>& restart_args) const {
  const QuaystepLocator& locator = inner_->locator;
  const fs::path packages_dir = locator.get_packages_dir();
  Result<fs::path> package = package_path(packages_dir, asset.FileName);
  if (!package) return fail(std::move(package.error()));
  // Nothing from a directory someone else controls goes to the updater, and
  // only a regular file of ours counts as a package (not a link to one).
  Result<PrivateDir> dir = locator.open_packages_dir(DirCreation::OpenOnly);
  if (!dir && is_refused_directory(dir.error())) return fail(std::move(dir.error()));
  if (!dir || !is_own_regular_file(dir->fd(), package->filename().c_str())) {
    QLOG_ERROR(kTarget, "Package does not exist on disk: '" + debug_quote_path(*package) + "'");
    return fail(Error::file_not_found(*package));
  }

  // The updater installs nothing but an AppImage; a package it would refuse
  // must not cost the user the running application.
  Result<void> installable = check_appimage_package(*package);
  if (!installable) {
    QLOG_ERROR(kTarget, "Cannot start the updater: " + installable.error().to_string());
    return installable;
  }

  // A package that was installed once and left the old version running
  // would do it again: the application would close for nothing, each time.
  if (is_update_not_taken(locator, *package)) {
    Error refused = Error::invalid_package(
        display_path(*package) + " was applied before and did not take: version " +
        to_string(locator.get_manifest().version) + " stayed installed");
    QLOG_ERROR(kTarget, "Cannot start the updater: " + refused.to_string());
    return fail(std::move(refused));
  }

  // Pulled after it was fetched: the check removes such a package, but a
  // download holding the lock may have kept it there.
  if (is_recorded_withdrawn(locator, asset.Version)) {
    Error refused = Error::invalid_package("version " + asset.Version +
                                           " was withdrawn by its publisher");
    QLOG_ERROR(kTarget, "Cannot start the updater: " + refused.to_string());
    return fail(std::move(refused));
  }
  const fs::path appimage = locator.get_appimage_path();
  Result<void> replaceable = check_appimage_replaceable(appimage);
  if (!replaceable) {
    QLOG_ERROR(kTarget, "Cannot start the updater: " + replaceable.error().to_string());
    return replaceable;
  }

  std::vector<std::string> args = {"apply", "--package", package->native(), "--waitPid",
                                   std::to_string(::getpid())};
  if (silent) args.push_back("--silent");
  if (!restart) args.push_back("--norestart");
  // The id lets the updater refuse a package made for another application.
  args.insert(args.end(), {"--root", appimage.native(), "--packageDir", packages_dir.native(),
                           "--id", locator.get_manifest().id});
  if (!restart_args.empty()) {
    args.push_back("--");
    args.insert(args.end(), restart_args.begin(), restart_args.end());
  }

  const fs::path updater = locator.get_update_path();
  std::optional<fs::path> working_dir;
  if (updater.has_parent_path()) working_dir = updater.parent_path();
  // The updater lives in the AppImage's mount, which goes away when this
  // process ends: it gets the write end of a pipe, which it closes once it
  // runs from its private copy (or has given up making one), and this
  // process does not go before that.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(Error::io(IoError::last_os_error()));
  UniqueFd ready_read(ready[0]);
  UniqueFd ready_write(ready[1]);
  IoResult<ChildHandle> child =
      run_process(updater, args, working_dir,
                  EnvironmentMap{{kUpdaterReadyVariable, std::to_string(kPassedFd)}},
                  ready_write.get());
  ready_write.reset();
  if (!child) return fail(Error::io(std::move(child.error())));
  wait_for_private_copy(ready_read.get());
  return {};  // the updater runs on by itself; it waits for us, not we for it
}

Result<void> UpdateManager::apply_updates_and_restart_with_args(
    const QuaystepAsset& asset, const std::vector<std::string>& restart_args) const {
  Result<void> started = unsafe_apply_updates(asset, false, true, restart_args);
  if (!started) return started;
  // The standard exit, once no other thread is inside a library that the
  // exit tears down.
  exit_process(0);
}

}  // namespace quaystep
