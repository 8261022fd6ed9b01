// quaystep-runtime: the program in front of the squashfs image of every
// AppImage (runtime/runtime.h).
#include "runtime/runtime.h"

int main(int argc, char** argv) { return quaystep::runtime::run_runtime(argc, argv); }
