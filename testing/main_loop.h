// testing/main_loop.h
//
// Driving the GLib default main context from a test (header only, for the
// tests that link GLib): run what is ready now, or run until a condition
// holds. Call from the thread that owns the default context.
#ifndef TESTING_MAIN_LOOP_H_
#define TESTING_MAIN_LOOP_H_

#include <glib.h>

#include <functional>

namespace quaystep::testing {

// Runs whatever the default context has to do now, without blocking.
inline void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Iterates the default context until `cond` holds or `timeout_ms` passes;
// the last value of `cond`.
inline bool run_until(const std::function<bool()>& cond, guint timeout_ms = 5000) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      timeout_ms,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!cond() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return cond();
}

}  // namespace quaystep::testing

#endif  // TESTING_MAIN_LOOP_H_
