// Loads a library as the Dart side does, by path with dlopen, binding every
// symbol at once, and calls its interface fingerprint: a library whose own
// dependencies cannot all be found fails here, naming the missing one.
//
//   appdir_load_probe LIBRARY   exit 0 and "fingerprint N", or 1 and the error
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: appdir_load_probe LIBRARY\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Fingerprint = std::int32_t (*)();
  auto fingerprint = reinterpret_cast<Fingerprint>(dlsym(library, "bridge_content_hash"));
  if (fingerprint == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::printf("fingerprint %d\n", static_cast<int>(fingerprint()));
  return 0;
}
