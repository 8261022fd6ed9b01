/*
 * Connects the QUAYSTEP_LOG environment variable to the logging facade. install_env_log_sink reads
 * the variable once; install_log_sink_for turns the value into a level through env_log_level,
 * reports an unknown name, and installs fd_sink with the descriptor packed into the context
 * pointer. fd_sink formats each admitted line with format_log_line and writes it out.
 */
#include "base/log_env.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace quaystep::log {
namespace {

// The descriptor travels as the sink's context, so the sink needs no state.
void fd_sink(void* context, Level level, std::string_view target, std::string_view message) {
  // Unpacks the number that install_log_sink_for stored; the round trip through intptr_t keeps it
  // intact.
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
  const std::string line = format_log_line(level, target, message);
  std::string_view rest = line;
  // A partial write resumes with the bytes still left, and EINTR retries the same bytes.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(int fd, const std::string& text) {
  // The result is ignored: the warning has no other place to go.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace

std::optional<Level> env_log_level(const char* value, bool& unknown) {
  unknown = false;
  if (value == nullptr || *value == '\0') return std::nullopt;
  Level level = Level::Off;
  if (!parse_level(value, level)) {
    unknown = true;
    return std::nullopt;
  }
  if (level == Level::Off) return std::nullopt;
  return level;
}

std::string format_log_line(Level level, std::string_view target, std::string_view message) {
  std::string line(level_name(level));
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

bool install_log_sink_for(const char* value, int fd) {
  bool unknown = false;
  const std::optional<Level> level = env_log_level(value, unknown);
  // After the report, level is nullopt, so nothing is installed below.
  if (unknown) {
    write_line(fd, std::string("quaystep: ") + kLogEnvVariable + "=" + debug_quote(value) +
                       " is not a level (error, warn, info, debug, trace); logging stays off\n");
  }
  if (!level) return false;
  // Sink before level, so any line admitted once the level rises already finds a sink.
  set_sink(&fd_sink, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  set_max_level(*level);
  return true;
}

bool install_env_log_sink() {
  static std::once_flag once;
  static std::atomic<bool> installed{false};
  // call_once makes concurrent first callers wait until the environment has been read and the sink
  // set, so every caller returns the same answer.
  std::call_once(once, [] {
    installed.store(install_log_sink_for(std::getenv(kLogEnvVariable), STDERR_FILENO));
  });
  return installed.load();
}

}  // namespace quaystep::log
