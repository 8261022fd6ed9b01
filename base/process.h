// base/process.h
//
// run_process starts a child program and returns at once, without waiting
// for it. The child inherits this process's standard streams, environment
// (plus the given entries) and process group; nothing is redirected or
// detached. A failure to start (missing program, not executable, bad
// working directory) is the call's own I/O error, never a child that exits
// with a status. Safe to call from several threads at once.
//
// ChildHandle is a plain value naming the started child. Dropping it leaves
// the child running; wait() reaps it (used by tests and by callers that
// need the outcome).
#ifndef BASE_PROCESS_H_
#define BASE_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace quaystep {

class ChildHandle {
 public:
  explicit ChildHandle(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Blocks until the child ends. Gives its exit status, or 128 + the signal
  // number when a signal ended it. Call at most once.
  [[nodiscard]] IoResult<int> wait() const;

 private:
  pid_t pid_;
};

using EnvironmentMap = std::map<std::string, std::string>;

// Starts `program` with `args` (program name not included). A program name
// without a slash is looked up in PATH; a relative path with a slash is
// taken from the caller's current directory, even when `working_dir` is
// given. Entries of `env` are set on top of the inherited environment,
// replacing variables of the same name. A NUL byte in any text, or "=" in
// a variable name, gives an InvalidInput error. `passed_fd`, when given,
// is the child's descriptor kPassedFd (the child's only descriptor beyond
// the standard streams that this call hands over).
inline constexpr int kPassedFd = 3;
[[nodiscard]] IoResult<ChildHandle> run_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_dir = std::nullopt,
    const std::optional<EnvironmentMap>& env = std::nullopt,
    std::optional<int> passed_fd = std::nullopt);

}  // namespace quaystep

#endif  // BASE_PROCESS_H_
