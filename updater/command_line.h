// updater/command_line.h
//
// The two command lines UpdateNix accepts, read into plain values:
//
//   apply --package PKG --waitPid PID [--silent] [--norestart]
//         --root APPIMAGE --packageDir DIR --id ID [-- ARGS...]
//   patch --old BASE --output OUT [--delta DELTA]...
//
// Options may come in any order; each valued option at most once, except
// --delta, whose order is kept. Everything after "--" belongs to the
// restarted application, unread. Pure functions.
#ifndef UPDATER_COMMAND_LINE_H_
#define UPDATER_COMMAND_LINE_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/status.h"

namespace quaystep::updater {

struct ApplyOptions {
  std::filesystem::path package;
  pid_t wait_pid = 0;
  bool silent = false;
  bool restart = true;
  std::filesystem::path root;  // the AppImage file to replace
  std::filesystem::path package_dir;
  std::string id;  // the application's manifest id; the package's must match
  std::vector<std::string> restart_args;
};

struct PatchOptions {
  std::filesystem::path old_package;
  std::filesystem::path output;
  std::vector<std::filesystem::path> deltas;
};

// `args` start after the command word. A CommandLine failure says what is wrong.
std::expected<ApplyOptions, Failure> read_apply_options(const std::vector<std::string>& args);
std::expected<PatchOptions, Failure> read_patch_options(const std::vector<std::string>& args);

}  // namespace quaystep::updater

#endif  // UPDATER_COMMAND_LINE_H_
