#include "updater/patch.h"

#include "release/patch.h"

namespace quaystep::updater {

std::expected<void, Failure> run_patch(const PatchOptions& options) {
  release::Outcome<void> patched =
      release::patch_package(options.old_package, options.deltas, options.output);
  // Whatever the release library's kind, the package was not rebuilt.
  if (!patched) return fail(FailureKind::RebuildFailed, std::move(patched.error().message));
  return {};
}

}  // namespace quaystep::updater
