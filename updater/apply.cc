#include "updater/apply.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "base/process.h"
#include "updater/install.h"
#include "updater/process_wait.h"

namespace quaystep::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quaystep::updater";

// The application's working directory, read while it still runs, so that
// the restarted one starts where the user started it.
std::optional<fs::path> working_dir_of(pid_t pid) {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  return dir;
}

// Starts `appimage` with the restart arguments; a StartFailed failure when
// it cannot. The started application learns how the update went from one
// variable: after an install QUAYSTEP_RESTART=true, after a failure
// QUAYSTEP_UPDATE_FAILED with the exit status, so its startup hooks neither
// take the old version for the new one nor apply the same package again at
// once. Whatever the environment held of either (an application that never
// read them passes them on) goes first, so the two never arrive together.
std::expected<void, Failure> start_application(const ApplyOptions& options,
                                               const std::optional<fs::path>& working_dir,
                                               ExitStatus status) {
  std::optional<fs::path> dir = fs::path("/");
  std::error_code ec;
  if (working_dir && fs::is_directory(*working_dir, ec)) dir = working_dir;
  ::unsetenv(kRestartVariable);
  ::unsetenv(kUpdateFailedVariable);
  const EnvironmentMap signal =
      status == kApplied ? EnvironmentMap{{kRestartVariable, "true"}}
                         : EnvironmentMap{{kUpdateFailedVariable, std::to_string(status)}};
  IoResult<ChildHandle> child = run_process(options.root, options.restart_args, dir, signal);
  if (!child) {
    const Failure failure{FailureKind::StartFailed, "cannot start " + options.root.string() + ": " +
                                                        child.error().to_string()};
    QLOG_ERROR(kTarget, failure.message);
    return std::unexpected(failure);
  }
  QLOG_INFO(kTarget, "started " + options.root.string() + " (process " +
                         std::to_string(child->pid()) + ")");
  return {};
}

}  // namespace

std::expected<void, Failure> run_apply(const ApplyOptions& options) {
  QLOG_INFO(kTarget, "apply " + options.package.string() + " to " + options.root.string() +
                         " once process " + std::to_string(options.wait_pid) + " has ended" +
                         (options.restart ? "" : ", no restart"));
  const std::optional<fs::path> working_dir = working_dir_of(options.wait_pid);
  std::string how;
  wait_for_exit(options.wait_pid, how);
  QLOG_INFO(kTarget, "process " + std::to_string(options.wait_pid) + " has ended (" + how + ")");

  std::expected<fs::path, Failure> root = resolve_root(options.root);
  std::expected<void, Failure> installed =
      root ? install_appimage(options.package, *root, options.id) : std::unexpected(root.error());
  if (installed) {
    QLOG_INFO(kTarget, "installed " + options.root.string());
  } else {
    QLOG_ERROR(kTarget, installed.error().message + "; the installed AppImage was kept");
  }
  if (!options.restart) return installed;
  // A failed restart after a failed install keeps the install's failure.
  std::expected<void, Failure> started =
      start_application(options, working_dir, exit_status_of(installed));
  return installed ? started : installed;
}

}  // namespace quaystep::updater
