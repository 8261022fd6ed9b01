/*
 * Routes the engine's log messages to a file and to standard error: open_log sets the shared state
 * and installs the sink, and the sink then writes each message through that state. open_log must
 * run before any message is meant to reach the file. Until it succeeds the descriptor stays -1 and
 * messages reach only standard error, and only when not silent.
 */
#include "updater/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/io.h"
#include "base/log.h"

namespace quaystep::updater {

namespace fs = std::filesystem;

namespace {

// Shared by open_log, which fills it, and the sink, which reads it.
struct LogState {
  int fd = -1;
  bool silent = false;
};
LogState g_log;

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A full disk costs log lines, never the update.
void write_or_drop(int fd, const std::string& text) { (void)write_all(fd, text); }

// Warn and anything more severe, such as errors, also goes to standard error. This relies on more
// severe levels comparing lower.
void sink(void*, log::Level level, std::string_view, std::string_view message) {
  const std::string name(log::level_name(level));
  if (g_log.fd >= 0) {
    write_or_drop(g_log.fd, utc_now() + " " + name + " [" + std::to_string(::getpid()) + "] " +
                            std::string(message) + "\n");
  }
  if (!g_log.silent && level <= log::Level::Warn) {
    write_or_drop(STDERR_FILENO, "UpdateNix: " + std::string(message) + "\n");
  }
}

}  // namespace

std::string open_log(const fs::path& package_dir, bool silent) {
  g_log.silent = silent;
  log::set_sink(sink, nullptr);
  log::set_max_level(log::Level::Info);
  const fs::path file = package_dir / kLogFileName;
  struct stat st {};
  // lstat does not follow a link, so only a real, oversized file is moved aside. If the rename
  // fails, the old file keeps growing.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
    ::rename(file.c_str(), (package_dir / (std::string(kLogFileName) + ".old")).c_str());
  }
  g_log.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_log.fd < 0) return "cannot open the log " + file.string() + ": " + std::strerror(errno);
  return {};
}

}  // namespace quaystep::updater
