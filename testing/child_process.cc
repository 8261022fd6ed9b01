/*
 * Starts test children with posix_spawn in the test's own environment and waits for them with a
 * bound. wait_child_status watches a pidfd, which poll reports as readable once the child ends.
 * When the bound passes it kills the child, and in every case it reaps it. wait_child reduces that
 * wait status to an exit code.
 */
#include "testing/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quaystep::testing {

pid_t start_child(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts = {program.native()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::optional<int> wait_child_status(pid_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return std::nullopt;
  // If pidfd_open fails, ended stays true, and the waitpid below then blocks with no bound.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (fd >= 0) {
    pollfd watch{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watch, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    ended = ready == 1;
    ::close(fd);
  }
  // A child killed here is still reaped below, so it leaves no zombie behind.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return std::nullopt;
  return status;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds bound) {
  const std::optional<int> status = wait_child_status(pid, bound);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quaystep::testing
