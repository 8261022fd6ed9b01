// runtime/launch.h
//
// Starts an AppDir's AppRun and waits for it, passing the runtime's
// SIGINT, SIGTERM, SIGHUP and SIGQUIT on to it. AppRun gets the runtime's
// environment plus the AppImage variables, its signal mask cleared and
// those signals at their defaults.
//
// Call block_runtime_signals() first, on the main thread, before any
// other thread starts: the signals are then taken by the waiting thread
// only. Not for several launches at once.
#ifndef RUNTIME_LAUNCH_H_
#define RUNTIME_LAUNCH_H_

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quaystep::runtime {

// What AppRun learns of where it runs from.
struct AppImageVariables {
  std::string appimage;  // APPIMAGE: the AppImage file, absolute, links resolved
  std::string appdir;    // APPDIR: where its image is (the mount point)
  std::string argv0;     // ARGV0: the runtime's argv[0] as given
  std::string owd;       // OWD: the working directory it was started in
};

// The runtime's environment with the variables of `vars` set (replacing
// any of the same names), as "NAME=value" entries.
std::vector<std::string> app_environment(char** environment, const AppImageVariables& vars);

// Blocks the signals the launch waits for; also gives SIGCHLD its default
// action, in case the runtime was started with it ignored.
void block_runtime_signals();

// Runs `<vars.appdir>/AppRun` with `args` and waits for it. Gives its exit
// status, 128 + the signal that ended it, or a message when it cannot be
// started.
std::expected<int, std::string> run_app_run(const AppImageVariables& vars,
                                            const std::vector<std::string>& args);

}  // namespace quaystep::runtime

#endif  // RUNTIME_LAUNCH_H_
