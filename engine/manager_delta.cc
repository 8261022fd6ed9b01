// The delta way of a download: fetch and verify each delta package, then
// have the updater's "patch" command rebuild the full package from the
// local base package. Any failure only means "fall back to the full
// package", so nothing here is fatal to the download.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "engine/download.h"
#include "engine/manager.h"
#include "base/text.h"

namespace quaystep {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quaystep::manager";

// Runs `program` with `args` in this process's directory and environment,
// standard input and output on /dev/null, and waits for it. Gives its
// standard error and whether it ended by exit(0); Io when it cannot start.
struct PatchRun {
  bool succeeded;
  std::string stderr_text;
};

Result<PatchRun> run_and_wait(const fs::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::io(IoError::last_os_error()));
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  std::string program_text = program.native();
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies = args;
  for (std::string& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), ::environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::io(IoError::from_os(rc)));

  write_end.reset();  // so that the read sees end of file when the child is done
  // What the child wrote is only for the log: a failing read leaves it out.
  PatchRun run{false, read_all(read_end.get()).value_or(std::string())};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::io(IoError::last_os_error()));
  }
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// What one argument or environment string takes of the kernel's limit on
// a new program's arguments and environment: its bytes, its terminating
// NUL and its pointer.
std::size_t argument_cost(std::string_view text) { return text.size() + 1 + sizeof(char*); }

std::size_t environment_cost() {
  std::size_t cost = sizeof(char*);  // the closing null pointer
  for (char** entry = ::environ; *entry != nullptr; ++entry) cost += argument_cost(*entry);
  return cost;
}

// Room left for anything the environment gains before the updater starts;
// the same headroom POSIX asks of xargs.
constexpr std::size_t kArgumentMargin = 2048;

}  // namespace

std::optional<std::string> UpdateManager::why_not_deltas(const UpdateInfo& update) const {
  const std::size_t count = update.DeltaAssets.size();
  if (!update.BaseAsset || count == 0) return "there is no local base package to apply deltas to";
  std::uint64_t delta_bytes = 0;
  for (const QuaystepAsset& delta : update.DeltaAssets) {
    delta_bytes = delta.Size > UINT64_MAX - delta_bytes ? UINT64_MAX : delta_bytes + delta.Size;
  }
  if (delta_bytes >= update.TargetAsset.Size) {
    return "they are " + std::to_string(delta_bytes) + " bytes together, the full package " +
           std::to_string(update.TargetAsset.Size);
  }

  // The "patch" command line of download_through_deltas.
  const fs::path dir = inner_->locator.get_packages_dir();
  const fs::path partial = partial_path_of(dir / update.TargetAsset.FileName);
  std::size_t line = argument_cost(inner_->locator.get_update_path().native()) +
                     argument_cost("patch") + argument_cost("--old") +
                     argument_cost((dir / update.BaseAsset->FileName).native()) +
                     argument_cost("--output") + argument_cost(partial.native()) +
                     sizeof(char*);  // the closing null pointer
  for (const QuaystepAsset& delta : update.DeltaAssets) {
    line += argument_cost("--delta") + argument_cost((dir / delta.FileName).native());
  }
  const long limit = ::sysconf(_SC_ARG_MAX);
  const std::size_t needed = line + environment_cost() + kArgumentMargin;
  if (limit > 0 && needed > static_cast<std::size_t>(limit)) {
    return "the updater's command line would need " + std::to_string(needed) +
           " bytes, more than the system's limit of " + std::to_string(limit);
  }
  return std::nullopt;
}

Result<void> UpdateManager::download_through_deltas(const UpdateInfo& update,
                                                    const fs::path& partial,
                                                    std::optional<ProgressSender> progress) const {
  const fs::path dir = inner_->locator.get_packages_dir();
  Result<fs::path> base = package_path(dir, update.BaseAsset->FileName);
  if (!base) return fail(std::move(base.error()));
  std::vector<std::string> args = {"patch", "--old", base->native(), "--output", partial.native()};

  const std::size_t count = update.DeltaAssets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const QuaystepAsset& delta = update.DeltaAssets[i];
    QLOG_INFO(kTarget, "Downloading delta package: '" + delta.FileName + "'");
    Result<fs::path> file = package_path(dir, delta.FileName);
    if (!file) return fail(std::move(file.error()));
    const fs::path delta_partial = partial_path_of(*file);
    Result<void> step = inner_->source->download_release_entry(delta, delta_partial, std::nullopt);
    if (!step) return step;
    step = verify_package_checksum(delta_partial, delta);
    if (!step) return step;
    std::error_code ec;
    fs::rename(delta_partial, *file, ec);
    if (ec) return fail(Error::io(IoError::from_os(ec.value())));
    QLOG_DEBUG(kTarget, "Successfully downloaded file: '" + delta.FileName + "'");
    if (progress) {
      const double share = static_cast<double>(i) / static_cast<double>(count) * 70.0;
      progress->send(static_cast<std::int16_t>(share));  // truncated toward zero
    }
    args.push_back("--delta");
    args.push_back(file->native());
  }

  QLOG_INFO(kTarget, "Applying " + std::to_string(count) + " patches to " +
                         debug_quote_path(partial) + ".");
  if (progress) progress->send(70);
  // The updater writes the partial file: what a cut download of the full
  // package left there is gone, and its record with it.
  forget_partial_download(partial);
  Result<PatchRun> run = run_and_wait(inner_->locator.get_update_path(), args);
  if (!run) return fail(std::move(run.error()));
  if (!run->succeeded) {
    QLOG_ERROR(kTarget, "Error applying delta updates: " + utf8_lossy(run->stderr_text));
    return fail(Error::io(IoError::custom(IoKind::Other, "Process exited with non-zero status")));
  }
  // The updater's word is not enough: the rebuilt package must be the
  // release the feed describes before it takes the final name.
  Result<void> verified = verify_package_checksum(partial, update.TargetAsset);
  if (!verified) return verified;
  QLOG_INFO(kTarget, "Successfully applied delta updates.");
  if (progress) progress->send(100);
  return {};
}

}  // namespace quaystep
