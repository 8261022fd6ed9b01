// Process entry of lumivale: runs the single-instance application and
// returns its run status as the exit status.
#include <cstdio>
#include <cstring>

#include "my_application.h"
#include "project_version.h"

int main(int argc, char** argv) {
  // Only the lone option is taken: any other command line, "--version"
  // among other arguments included, belongs to the Dart entry point.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("lumivale %s\n", LUMIVALE_PROJECT_VERSION);
    return 0;
  }
  g_autoptr(MyApplication) app = my_application_new();
  return g_application_run(G_APPLICATION(app), argc, argv);
}
