// Handing a downloaded package to the updater's "apply" command, which
// waits for this process to end, installs the package and (unless told not
// to) starts the application again.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/exit_gate.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/process.h"
#include "engine/text.h"

namespace quaystep {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "quaystep::manager";
}  // namespace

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

  std::vector<std::string> args = {"apply", "--package", package->native(), "--waitPid",
                                   std::to_string(::getpid())};
  if (silent) args.push_back("--silent");
  if (!restart) args.push_back("--norestart");
  args.insert(args.end(), {"--root", locator.get_appimage_path().native(), "--packageDir",
                           packages_dir.native()});
  if (!restart_args.empty()) {
    args.push_back("--");
    args.insert(args.end(), restart_args.begin(), restart_args.end());
  }

  const fs::path updater = locator.get_update_path();
  std::optional<fs::path> working_dir;
  if (updater.has_parent_path()) working_dir = updater.parent_path();
  IoResult<ChildHandle> child = run_process(updater, args, working_dir, std::nullopt);
  if (!child) return fail(Error::io(std::move(child.error())));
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
