// quaystep: the developer tool for releases of a quaystep-updated
// application. Each command lives in its own file; this only dispatches.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/quaystep/check.h"
#include "tools/quaystep/cli.h"
#include "project_version.h"
#include "tools/quaystep/contents.h"
#include "tools/quaystep/manifest.h"
#include "tools/quaystep/pack.h"
#include "tools/quaystep/serve.h"
#include "tools/quaystep/sign.h"
#include "tools/quaystep/verify.h"

namespace {

constexpr const char* kHelp =
    "usage: quaystep COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  pack     make a release (full package, delta, feed) from an app folder\n"
    "  serve    serve a releases folder on 127.0.0.1\n"
    "  check    run the update check against a server for an install tree\n"
    "  inspect  show a package's manifest or a feed's assets, with warnings\n"
    "  verify   check every package of a releases folder against its feeds\n"
    "  manifest write the installed manifest (usr/bin/sq.version) of a first release\n"
    "  keygen   make a key pair for signing release feeds\n"
    "  sign     sign a channel's feed again (new expiry and serial)\n"
    "\n"
    "\"quaystep COMMAND --help\" describes each command; \"quaystep --version\"\n"
    "prints the version.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace quaystep::tool;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("quaystep %s\n", LUMIVALE_PROJECT_VERSION);
    return kExitOk;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "pack") return run_pack(args);
  if (command == "serve") return run_serve(args);
  if (command == "check") return run_check(args);
  if (command == "inspect") return run_inspect(args);
  if (command == "verify") return run_verify(args);
  if (command == "manifest") return run_manifest(args);
  if (command == "keygen") return run_keygen(args);
  if (command == "sign") return run_sign(args);
  std::fprintf(stderr, "quaystep: unknown command %s\n%s", command.c_str(), kHelp);
  return kExitUsage;
}
