/*
 * Routes the logging facade into this object. The constructor saves the current maximum level,
 * installs the static sink with this as its context, and sets the requested level. The destructor
 * restores the saved level and removes the sink. The sink may run on any thread, so lines_ is
 * guarded by mutex_, and readers copy it under the lock.
 */
#include "testing/log_capture.h"

namespace quaystep::testing {

LogCapture::LogCapture(log::Level level) : previous_(log::max_level()) {
  log::set_sink(&LogCapture::sink, this);
  log::set_max_level(level);
}

LogCapture::~LogCapture() {
  log::set_max_level(previous_);
  log::set_sink(nullptr, nullptr);
}

void LogCapture::sink(void* context, log::Level level, std::string_view target,
                      std::string_view message) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard lock(self->mutex_);
  self->lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const LogLine& line : lines_) {
    if (target.empty() || line.target == target) out.push_back(line.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace quaystep::testing
