// base/log.h
//
// The engine's one levelled logging facade. Every line has a level and a
// target such as "quaystep::misc". By default there is no sink and the
// maximum level is Off, so a disabled line costs one relaxed atomic load and
// formats nothing. A host (or a test, see testing/log_capture.h) installs a
// sink and raises the level; the library itself never does.
//
// Thread safety: every function may be called from any thread. The sink is
// a plain function pointer plus context, so exit from any thread never runs
// a destructor that another thread could still be using.
#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include <atomic>
#include <string>
#include <string_view>

namespace quaystep::log {

// Lower values are more severe; Off admits nothing.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Receives every admitted line. Called on the logging thread; must not block
// for long and must not log.
using Sink = void (*)(void* context, Level level, std::string_view target,
                      std::string_view message);

void set_sink(Sink sink, void* context);
void set_max_level(Level level);
Level max_level();

inline bool enabled(Level level) {
  extern std::atomic<int> g_max_level;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands one finished line to the sink, if any. Prefer QUAYSTEP_LOG.
void write(Level level, std::string_view target, std::string_view message);

// Reads a level name in any ASCII case ("warn" and "warning" both give
// Warn); false for an unknown name, leaving `out` alone.
bool parse_level(std::string_view text, Level& out);
std::string_view level_name(Level level);

}  // namespace quaystep::log

// Formats `message_expr` (any expression convertible to std::string_view)
// only when `level` is admitted.
#define QUAYSTEP_LOG(level, target, message_expr)                          \
  do {                                                                      \
    if (::quaystep::log::enabled(level)) {                                  \
      ::quaystep::log::write(level, target, message_expr);                  \
    }                                                                       \
  } while (0)

#define QLOG_ERROR(target, msg) QUAYSTEP_LOG(::quaystep::log::Level::Error, target, msg)
#define QLOG_WARN(target, msg) QUAYSTEP_LOG(::quaystep::log::Level::Warn, target, msg)
#define QLOG_INFO(target, msg) QUAYSTEP_LOG(::quaystep::log::Level::Info, target, msg)
#define QLOG_DEBUG(target, msg) QUAYSTEP_LOG(::quaystep::log::Level::Debug, target, msg)
#define QLOG_TRACE(target, msg) QUAYSTEP_LOG(::quaystep::log::Level::Trace, target, msg)

#endif  // BASE_LOG_H_
