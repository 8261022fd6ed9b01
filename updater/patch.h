// updater/patch.h
//
// The "patch" command: rebuilds a full package from a base package and a
// chain of delta packages, through the release library (release/patch.h),
// which writes the result atomically and refuses a delta made from another
// package.
#ifndef UPDATER_PATCH_H_
#define UPDATER_PATCH_H_

#include <expected>
#include <string>

#include "updater/command_line.h"
#include "updater/status.h"

namespace quaystep::updater {

// Fails with RebuildFailed and the release library's message.
std::expected<void, Failure> run_patch(const PatchOptions& options);

}  // namespace quaystep::updater

#endif  // UPDATER_PATCH_H_
