// testing/log_capture.h
//
// LogCapture installs a sink on the engine's logging facade for the lifetime
// of the object and records every line, so tests can assert exact texts,
// levels and targets. One capture at a time per process; the previous level
// is restored (and the sink removed) on destruction.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace quaystep::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Messages only, in order, of lines with the given target (all when empty).
  std::vector<std::string> messages(const std::string& target = {}) const;
  void clear();

 private:
  static void sink(void* context, log::Level level, std::string_view target,
                   std::string_view message);
  log::Level previous_;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace quaystep::testing

#endif  // TESTING_LOG_CAPTURE_H_
