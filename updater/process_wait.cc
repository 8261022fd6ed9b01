#include "updater/process_wait.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace quaystep::updater {

namespace {

// The start time of `pid` in clock ticks since boot, or nothing when there
// is no such process or it has ended and waits to be reaped (state Z or X). The command name (field 2) may hold spaces and
// parentheses, so fields are counted after its last ')'.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
  // After ')': state is field 3, so start time (field 22) is the 20th.
  for (int i = 4; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

void wait_by_start_time(pid_t pid) {
  const std::optional<unsigned long long> first = start_time(pid);
  const std::optional<unsigned long long> self = start_time(::getpid());
  if (!first || (self && *first > *self)) return;
  for (;;) {
    const std::optional<unsigned long long> now = start_time(pid);
    if (!now || *now != *first) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool copy_all(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// The marker's value tells the copy what LD_LIBRARY_PATH was: "-" for
// unset, else "=" and the value.
void restore_library_path(const char* marker) {
  if (marker[0] == '=') {
    ::setenv("LD_LIBRARY_PATH", marker + 1, 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
}

// The copy runs from an anonymous file, where "$ORIGIN" in the program's
// RUNPATH (usr/bin/../lib, the libraries an AppDir carries) means nothing;
// the loader finds them through LD_LIBRARY_PATH instead, read while the
// mount is still there, and the copy puts the variable back as it was.
std::string library_path_for_copy(const char* previous) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return previous != nullptr ? previous : "";
  self[n] = '\0';
  std::string path = (std::filesystem::path(self).parent_path().parent_path() / "lib").native();
  if (previous != nullptr && *previous != '\0') path += std::string(":") + previous;
  return path;
}

}  // namespace

void wait_for_exit(pid_t pid, std::string& how) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) {
      how = "process had already ended";
      return;
    }
    how = "start time of the process, looked at every 50 ms (no pidfd: " +
          std::string(std::strerror(errno)) + ")";
    wait_by_start_time(pid);
    return;
  }
  // The application started this updater, so it started before it: a
  // process under that id that started later took the id over after the
  // application had ended. Its start time is read while the pidfd shows it
  // running, so it belongs to the process the pidfd names.
  pollfd watch{fd, POLLIN, 0};
  const std::optional<unsigned long long> started = start_time(pid);
  const std::optional<unsigned long long> self = start_time(::getpid());
  if (::poll(&watch, 1, 0) == 0 && started && self && *started > *self) {
    how = "process had already ended; a newer process has its id";
    ::close(fd);
    return;
  }
  how = "pidfd";
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

void tell_private_copy_made() {
  const char* value = std::getenv(kReadyVariable);
  if (value == nullptr) return;
  // Only a plain descriptor number above the standard streams is closed.
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(value, &end, 10);
  if (errno == 0 && end != value && *end == '\0' && fd > 2 && fd < 1024) {
    ::close(static_cast<int>(fd));
  }
  ::unsetenv(kReadyVariable);
}

std::string run_from_private_copy(char** argv) {
  if (const char* marker = std::getenv(kPrivateCopyMarker); marker != nullptr) {
    restore_library_path(marker);
    ::unsetenv(kPrivateCopyMarker);  // the restarted application must not see it
    return {};
  }
  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return std::string("cannot open /proc/self/exe: ") + std::strerror(errno);
  const int copy = ::memfd_create("UpdateNix", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) {
    const std::string reason = std::string("memfd_create: ") + std::strerror(errno);
    ::close(self);
    return reason;
  }
  const bool copied = copy_all(self, copy);
  ::close(self);
  if (!copied) {
    const std::string reason = std::string("copying the program: ") + std::strerror(errno);
    ::close(copy);
    return reason;
  }
  // Nobody may change the copy while it runs.
  ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const char* previous = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = previous != nullptr ? std::string("=") + previous : "-";
  ::setenv(kPrivateCopyMarker, saved.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", library_path_for_copy(previous).c_str(), 1);
  ::fexecve(copy, argv, environ);
  const std::string reason = std::string("fexecve: ") + std::strerror(errno);
  restore_library_path(saved.c_str());
  ::unsetenv(kPrivateCopyMarker);
  ::close(copy);
  return reason;
}

}  // namespace quaystep::updater
