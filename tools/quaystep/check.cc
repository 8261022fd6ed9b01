#include "tools/quaystep/check.h"

#include <cstdio>

#include "tools/quaystep/cli.h"

namespace quaystep::tool {

int run_check(const std::vector<std::string>&) {
  std::fprintf(stderr, "quaystep check: not built yet\n");
  return kExitFailure;
}

}  // namespace quaystep::tool
