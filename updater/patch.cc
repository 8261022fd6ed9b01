#include "updater/patch.h"

#include "release/patch.h"

namespace quaystep::updater {

std::expected<void, std::string> run_patch(const PatchOptions& options) {
  return release::patch_package(options.old_package, options.deltas, options.output);
}

}  // namespace quaystep::updater
