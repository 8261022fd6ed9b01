// quaystep-runtime: the program in front of the squashfs image of every
// AppImage (runtime/runtime.h).
#include "runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
// The mount is detached lazily when AppRun ends, so the kernel may never
// send the release of a file still open in it; libsquashfuse's handle for
// that file then outlives the session. The process ends right after, so
// that is not a leak worth failing a sanitizer build's test run for.
extern "C" const char* __lsan_default_suppressions() { return "leak:sqfs_ll_op_open\n"; }
// Nor is a suppressed one worth a report on standard error, which is
// AppRun's: it would land in the output of whatever the AppImage runs.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) { return quaystep::runtime::run_runtime(argc, argv); }
