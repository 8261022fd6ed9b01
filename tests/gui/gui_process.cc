// tests/gui/gui_process.cc
#include "gui_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Starts child processes for GUI tests and talks to them. spawn puts each child in a new process
// group, can pipe its stdout back, can send its stderr to a file, and builds its environment from
// the parent's, where options.env overrides and options.unset_env removes entries. read_line
// buffers the pipe and returns whole lines before a deadline. wait_exit polls waitpid and caches
// the decoded status, and terminate, which the destructor calls, sends SIGTERM to the whole group
// and then SIGKILL after a grace period. TempDir makes a directory under TMPDIR or /tmp and
// removes it with its contents when destroyed.
extern char** environ;

namespace quaystep::gui {
namespace {

constexpr Millis kPollPause{20};
constexpr Millis kTermGrace{5000};

using Clock = std::chrono::steady_clock;

// Time left before the deadline, clamped at zero so that poll and sleep never get a negative wait.
Millis remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left.count() > 0 ? left : Millis{0};
}

// An inherited variable is dropped when options.env sets the same name or options.unset_env lists
// it. For example, with PATH=/bin inherited and env {"PATH=/x"}, only PATH=/x remains, appended
// after the kept entries.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& item : options.env) {
      if (item.substr(0, item.find('=')) == name) replaced = true;
    }
    for (const std::string& item : options.unset_env) {
      if (item == name) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The pointers point into texts, so texts must outlive out and must not be resized. The trailing
// nullptr ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The exit code is returned as is, and death by a signal gives 128 plus the signal number
// (SIGKILL, 9, gives 137). Anything else gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool wait_until(const std::function<bool()>& cond, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    // Each sleep lasts at most 20 ms and never runs past the deadline.
    std::this_thread::sleep_for(std::min(kPollPause, remaining(deadline)));
  }
}

std::unique_ptr<Process> Process::spawn(const ProcessOptions& options,
                                        std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group whose id is its pid, so that kill(-pid_) in terminate
  // reaches everything the child starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  int out_pipe[2] = {-1, -1};
  if (options.capture_stdout) {
    // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that dup2 places on its
    // stdout.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return nullptr;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.keep_fd >= 0) {
    // dup2 onto itself clears close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&actions, options.keep_fd,
                                     options.keep_fd);
  }

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(),
                              c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write end so that read sees end of file once every holder in the child's
  // tree has closed stdout.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    *error = "spawn " + options.argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->stdout_fd_ = out_pipe[0];
  return process;
}

Process::~Process() {
  terminate();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> Process::read_line(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // After end of file the buffer holds no whole line, so no more lines can come.
    if (stdout_fd_ < 0) return std::nullopt;
    pollfd fd = {stdout_fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the poll timed out. Other poll errors also end the wait with no line.
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      continue;  // a last line without line feed is dropped
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Process::read_line_until(
    const std::function<bool(const std::string&)>& match, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<std::string> line = read_line(remaining(deadline));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::optional<int> Process::wait_exit(Millis timeout) {
  // Once the child is reaped, waitpid can no longer report it, so the cached status is the only
  // record.
  if (status_) return status_;
  wait_until(
      [this] {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) status_ = decode_status(status);
        // ECHILD means the pid is already reaped or is no child of this process. It is recorded as
        // -1 so that polling stops.
        if (done < 0 && errno == ECHILD) status_ = -1;
        return status_.has_value();
      },
      timeout);
  return status_;
}

void Process::terminate() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  // The child gets up to 5 s to exit after SIGTERM. After that, SIGKILL and a blocking wait
  // follow.
  if (!wait_exit(kTermGrace)) {
    kill(-pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = decode_status(status);
  }
  // This is sent even after the leader has exited, to reach descendants still left in the group.
  kill(-pid_, SIGKILL);  // whatever else the child left in its group
  pid_ = -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/lumivale-gui-XXXXXX";
  // mkdtemp fills in the X characters in place. If it fails, path_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace quaystep::gui
