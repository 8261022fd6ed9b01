// quaystep: the developer tool for releases of a quaystep-updated
// application. Each command lives in its own file; this only lists them.
#include <string>
#include <vector>

#include "project_version.h"
#include "tools/quaystep/appimage.h"
#include "tools/quaystep/check.h"
#include "tools/quaystep/cli.h"
#include "tools/quaystep/contents.h"
#include "tools/quaystep/manifest.h"
#include "tools/quaystep/pack.h"
#include "tools/quaystep/release_controls.h"
#include "tools/quaystep/serve.h"
#include "tools/quaystep/sign.h"
#include "tools/quaystep/verify.h"

namespace {

using namespace quaystep::tool;

// In the order the usage text lists them.
const Command* const kCommands[] = {&kPackCommand,     &kServeCommand,   &kCheckCommand,
                                    &kInspectCommand,  &kVerifyCommand,  &kManifestCommand,
                                    &kAppImageCommand, &kKeygenCommand,  &kSignCommand,
                                    &kRolloutCommand,  &kPullCommand,    &kPruneCommand};

}  // namespace

int main(int argc, char** argv) {
  return run_quaystep(kCommands, std::vector<std::string>(argv + 1, argv + argc),
                      LUMIVALE_PROJECT_VERSION);
}
