// tests/gui/gui_process.h
//
// Child processes for GUI tests. Each child runs in its own process group,
// so that ending it also ends whatever it started (a session bus, a window
// manager's helpers). Lines written to the child's standard output can be
// awaited with a bounded timeout; standard error goes to a file that the
// test reads after the fact. Not thread-safe: one test thread uses it.
#ifndef TESTS_GUI_GUI_PROCESS_H_
#define TESTS_GUI_GUI_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quaystep::gui {

using Millis = std::chrono::milliseconds;

// Generous: CI machines have two cores and the sanitizer build is slow.
inline constexpr Millis kReadyTimeout{30000};

// Checks cond until it holds or the timeout passes; waits briefly between
// checks. Returns whether it held.
bool wait_until(const std::function<bool()>& cond, Millis timeout);

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" set or replaced in the child
  std::vector<std::string> unset_env;
  bool capture_stdout = false;   // else inherited
  std::string stderr_path;       // empty: inherited
  int keep_fd = -1;              // a descriptor the child inherits as is
};

class Process {
 public:
  // Starts the child; nullopt (with *error set) when fork or exec failed.
  static std::unique_ptr<Process> spawn(const ProcessOptions& options,
                                        std::string* error);
  ~Process();  // terminate()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; nullopt on
  // timeout or end of output.
  std::optional<std::string> read_line(Millis timeout);

  // Reads lines until one satisfies match; returns it, or nullopt.
  std::optional<std::string> read_line_until(
      const std::function<bool(const std::string&)>& match, Millis timeout);

  // The exit status (or 128 + signal), once the child has ended; nullopt on
  // timeout. The status is kept: later calls return it at once.
  std::optional<int> wait_exit(Millis timeout);

  // SIGTERM to the group, a bounded wait, then SIGKILL. Idempotent.
  void terminate();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Text of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// A fresh directory (mode 0700) under the temporary directory; removed with
// its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quaystep::gui

#endif  // TESTS_GUI_GUI_PROCESS_H_
