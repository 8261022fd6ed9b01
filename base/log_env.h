// base/log_env.h
//
// The opt-in diagnostic sink for application developers. When the variable
// QUAYSTEP_LOG names a level (error, warn, info, debug or trace, any ASCII
// case), every engine log line of that level or more severe is written to
// standard error as "LEVEL target: message", one write per line so lines of
// different threads never mix. Unset or empty, nothing is installed and the
// engine stays silent, exactly as without this facility.
//
// Threads: install_env_log_sink may be called from any thread, any number of
// times; only the first call reads the environment and acts.
#ifndef BASE_LOG_ENV_H_
#define BASE_LOG_ENV_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace quaystep::log {

inline constexpr const char* kLogEnvVariable = "QUAYSTEP_LOG";

// Reads QUAYSTEP_LOG on the first call and installs the sink when it names a
// level. An unknown value is reported once on standard error and ignored.
// True when the sink is installed.
bool install_env_log_sink();

// What install_env_log_sink does with a given value and descriptor, every
// time it is called (for tests). nullptr, "" and "off" install nothing.
bool install_log_sink_for(const char* value, int fd);

// The admitted level a value names: nullopt for nullptr, "" and "off", and
// for unknown names (then `unknown` is set).
std::optional<Level> env_log_level(const char* value, bool& unknown);

// "WARN quaystep::misc: text\n".
std::string format_log_line(Level level, std::string_view target, std::string_view message);

}  // namespace quaystep::log

#endif  // BASE_LOG_ENV_H_
