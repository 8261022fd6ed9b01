/*
 * Holds the process-wide logging state: the maximum level that enabled() reads on every log call,
 * and the sink with its context. set_sink and write both take a spin lock around that pair, so a
 * line is never delivered with one sink's function and another's context. The sink is called after
 * the lock is dropped, so a slow sink holds up neither other writers nor set_sink. parse_level and
 * level_name convert between levels and their names.
 */
#include "base/log.h"

namespace quaystep::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {
// Sink and context change together; a sink is read as one pair under a
// tiny spin lock so that a line never reaches a sink with a stale context.
std::atomic<Sink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic_flag g_sink_lock = ATOMIC_FLAG_INIT;

struct SpinGuard {
  SpinGuard() {
    // Spins until it finds the flag clear; acquire pairs with the release in the destructor, so
    // the stores made under the lock are seen by the next holder.
    while (g_sink_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { g_sink_lock.clear(std::memory_order_release); }
};
}  // namespace

void set_sink(Sink sink, void* context) {
  SpinGuard guard;
  g_sink.store(sink, std::memory_order_relaxed);
  g_context.store(context, std::memory_order_relaxed);
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view target, std::string_view message) {
  Sink sink;
  void* context;
  {
    SpinGuard guard;
    sink = g_sink.load(std::memory_order_relaxed);
    context = g_context.load(std::memory_order_relaxed);
  }
  // Called outside the lock: a sink replaced meanwhile may still receive this one line, with its
  // own matching context.
  if (sink != nullptr) sink(context, level, target, message);
}

bool parse_level(std::string_view text, Level& out) {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug},
      {"trace", Level::Trace},
  };
  // Only ASCII letters are lowered, so a name with spaces or other bytes around it matches
  // nothing.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Name& name : kNames) {
    if (lower == name.text) {
      out = name.level;
      return true;
    }
  }
  return false;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the named levels.
  return "?";
}

}  // namespace quaystep::log
