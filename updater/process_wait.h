// updater/process_wait.h
//
// Waiting for the application to end, and leaving its AppImage mount behind.
//
// wait_for_exit uses a pidfd where the kernel has one (Linux 5.3 and later):
// it names the process itself, so a process id reused by a newer process is
// never mistaken for it. On older kernels the fallback compares the
// process's start time (field 22 of /proc/PID/stat) on every look, so a
// reused id also counts as "ended"; that look is repeated every 50 ms. In
// both ways a process under that id that started after the updater cannot
// be the application that started it, so it counts as "ended" too.
//
// run_from_private_copy re-executes the running program from an anonymous
// in-memory copy (memfd_create + fexecve): the AppImage mount that the
// updater was started from goes away when the application ends. The
// libraries an AppDir carries beside it (usr/lib, reached through
// "$ORIGIN/../lib", which means nothing for an anonymous file) are loaded
// through LD_LIBRARY_PATH, which the copy then restores as it was.
#ifndef UPDATER_PROCESS_WAIT_H_
#define UPDATER_PROCESS_WAIT_H_

#include <sys/types.h>

#include <string>

namespace quaystep::updater {

// Names the environment variable that marks the private copy, so that it
// does not copy itself again.
inline constexpr const char* kPrivateCopyMarker = "UPDATENIX_PRIVATE_COPY";

// Names the variable holding the descriptor the application waits on
// before it ends: closed once this program runs from its private copy.
inline constexpr const char* kReadyVariable = "UPDATENIX_READY_FD";

// Closes the descriptor kReadyVariable names (if any) and takes the
// variable out of the environment, so the restarted application neither
// inherits the one nor sees the other.
void tell_private_copy_made();

// Returns only when the process has ended (at once when it never existed).
// `how` is set to the way the wait was done, for the log.
void wait_for_exit(pid_t pid, std::string& how);

// In the original process: re-executes from a private copy with `argv` and
// does not return, or returns the reason it could not (the caller goes on
// from where it runs). In the private copy: takes the marker out of the
// environment and returns "" at once.
std::string run_from_private_copy(char** argv);

}  // namespace quaystep::updater

#endif  // UPDATER_PROCESS_WAIT_H_
