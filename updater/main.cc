// UpdateNix: the updater that ships beside the application
// (usr/bin/UpdateNix). Its command lines, exit statuses, log file and the
// package layout it expects are described in docs/updater.md.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "project_version.h"
#include "updater/apply.h"
#include "updater/command_line.h"
#include "updater/log_file.h"
#include "updater/patch.h"
#include "updater/process_wait.h"
#include "updater/status.h"

namespace {

using namespace quaystep::updater;
namespace fs = std::filesystem;

constexpr const char* kUsageText =
    "usage: UpdateNix apply --package PKG --waitPid PID [--silent] [--norestart]\n"
    "                       --root APPIMAGE --packageDir DIR --id ID [-- ARGS...]\n"
    "       UpdateNix patch --old BASE --output OUT [--delta DELTA]...\n";

int usage(const Failure& problem) {
  std::fprintf(stderr, "UpdateNix: %s\n%s", problem.message.c_str(), kUsageText);
  return exit_status_for(problem.kind);
}

int apply(char** argv, const std::vector<std::string>& args) {
  std::expected<ApplyOptions, Failure> options = read_apply_options(args);
  if (!options) return usage(options.error());
  // The application's AppImage mount, where this program may live, goes
  // away when the application ends; so does the working directory the
  // application gave us. Paths are made absolute before leaving it.
  std::error_code ec;
  options->package = fs::absolute(options->package, ec);
  options->root = fs::absolute(options->root, ec);
  options->package_dir = fs::absolute(options->package_dir, ec);
  const std::string not_private = run_from_private_copy(argv);
  // From here on nothing is read from the mount: the application may go.
  tell_private_copy_made();
  const bool left_mount = ::chdir("/") == 0;
  const std::string log_problem = open_log(options->package_dir, options->silent);
  if (!log_problem.empty() && !options->silent) {
    std::fprintf(stderr, "UpdateNix: %s\n", log_problem.c_str());
  }
  if (!not_private.empty()) {
    QLOG_WARN("quaystep::updater", "running from the original file, not a private copy: " +
                                       not_private);
  } else {
    QLOG_INFO("quaystep::updater", "running from a private copy in memory");
  }
  if (!left_mount) QLOG_WARN("quaystep::updater", "cannot change to the folder /");
  return exit_status_of(run_apply(*options));
}

int patch(const std::vector<std::string>& args) {
  std::expected<PatchOptions, Failure> options = read_patch_options(args);
  if (!options) return usage(options.error());
  std::expected<void, Failure> patched = run_patch(*options);
  if (!patched) {
    std::fprintf(stderr, "UpdateNix: patch failed: %s\n", patched.error().message.c_str());
  }
  return exit_status_of(patched);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage({FailureKind::CommandLine, "no command"});
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("UpdateNix %s\n", LUMIVALE_PROJECT_VERSION);
    return kApplied;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "apply") return apply(argv, args);
  if (command == "patch") return patch(args);
  return usage({FailureKind::CommandLine, "unknown command \"" + command + "\""});
}
