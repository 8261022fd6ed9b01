// Built only while the release library is missing from the tree.
#include "updater/patch.h"

namespace quaystep::updater {

std::expected<void, std::string> run_patch(const PatchOptions&) {
  return std::unexpected(std::string("this build of UpdateNix cannot patch"));
}

}  // namespace quaystep::updater
