// testing/exit_probe.h
//
// Shared pieces of the death tests that show something holds up the process
// exit while it lives (base/exit_gate.h). Each such case ends its process,
// so what its threads did is written unbuffered to standard error and read
// back by the parent. A guard's effect is an absence (the exit did not go
// on), so the checks wait a bounded while for what must not happen.
#ifndef TESTING_EXIT_PROBE_H_
#define TESTING_EXIT_PROBE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace quaystep::testing {

inline void say(std::string_view text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Set by an exit handler: the exit has gone past its wait for guards.
inline std::atomic<bool> g_exit_handlers_ran{false};

// An exit handler (std::atexit) that notes it ran.
inline void note_exit_handlers() {
  g_exit_handlers_ran = true;
  say("exit handlers;");
}

// Set by a thread that got past a guard asked for once the exit had begun.
inline std::atomic<bool> g_late_thread_went_on{false};

// An exit handler that gives a late thread a bounded while to go on, which
// its guard must prevent.
inline void wait_for_the_late_thread() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!g_late_thread_went_on && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// Gives the exit a bounded while to go on without this thread: true when
// its handlers ran meanwhile, which a guard held here must prevent.
inline bool exit_went_on() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_exit_handlers_ran) return true;
    std::this_thread::yield();
  }
  return false;
}

// Death tests here start threads: the child re-runs the test binary.
class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace quaystep::testing

#endif  // TESTING_EXIT_PROBE_H_
