// The "patch" operation alone, as a process the patch kill trials can kill:
//   fault_patch_host OUTPUT BASE DELTA...
// Exit 0 when the package was rebuilt, 1 with the reason on standard error.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "release/patch.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fault_patch_host OUTPUT BASE DELTA...\n");
    return 2;
  }
  const std::vector<std::filesystem::path> deltas(argv + 3, argv + argc);
  auto patched = quaystep::release::patch_package(argv[2], deltas, argv[1]);
  if (!patched) {
    std::fprintf(stderr, "%s\n", patched.error().message.c_str());
    return 1;
  }
  return 0;
}
