// runtime/runtime.h
//
// The AppImage runtime: the program at the start of every AppImage we
// make. Started, it mounts the squashfs image that follows it (its layout:
// format/appimage_layout.h) read-only through FUSE on
// $TMPDIR/.mount_<name><random> (else under /tmp), runs the image's AppRun
// there with its own arguments and the variables APPIMAGE, APPDIR, ARGV0
// and OWD, and when AppRun ends unmounts and exits with AppRun's status
// (128 + the signal that killed it). Without FUSE it says why and how to
// run anyway, and exits with 127; with --appimage-extract-and-run or
// APPIMAGE_EXTRACT_AND_RUN=1 it extracts the image into a private
// temporary directory instead, runs from there and removes it after.
//
// Arguments starting with "--appimage-" that it knows are its own and are
// not passed on; every other argument goes to AppRun unchanged.
//
// For the main thread of the runtime process.
#ifndef RUNTIME_RUNTIME_H_
#define RUNTIME_RUNTIME_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep::runtime {

// The status when the app could not be started at all (no FUSE, no
// AppRun, not an AppImage), as a shell gives for a command it cannot run.
inline constexpr int kExitCannotRun = 127;

struct RuntimeArgs {
  enum class Action { Run, Extract, Offset, Help, Version };
  Action action = Action::Run;
  bool extract_and_run = false;
  std::optional<std::string> pattern;  // with Extract
  std::vector<std::string> app_args;   // for AppRun
};

// Sorts `args` (argv after the program name) into the runtime's options
// and AppRun's arguments. "--appimage-extract" takes the next argument as
// its pattern unless it is one of the runtime's options. The first action
// named wins.
RuntimeArgs parse_runtime_args(const std::vector<std::string>& args);

// The one message for an AppImage that cannot run because FUSE is not
// available here: `cause` says why, and the way out follows.
std::string fuse_unavailable_message(std::string_view appimage, std::string_view cause);

// The text --appimage-help prints.
std::string help_text(std::string_view program);

// The whole runtime; gives the process's exit status.
int run_runtime(int argc, char** argv);

}  // namespace quaystep::runtime

#endif  // RUNTIME_RUNTIME_H_
