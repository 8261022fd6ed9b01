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
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/exit_gate.h"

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

// The body of a death test: a thread makes an object with `hold()` whose
// life must hold the exit up, the exit begins, and the thread, still holding
// it, says "exit went on;" if the exit did not wait, then says what
// `use(object)` gives before letting the object go. Expect
// "^exiting;<use's text>exit handlers;$".
template <class Hold, class Use>
[[noreturn]] void exit_while_held(Hold hold, Use use) {
  std::atexit(note_exit_handlers);
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    {
      auto held = hold();
      holding = true;
      while (!exit_requested()) std::this_thread::yield();
      if (exit_went_on()) say("exit went on;");
      say(use(held));
    }
    for (;;) std::this_thread::yield();  // the exit may now go on without it
  });
  holder.detach();
  while (!holding) std::this_thread::yield();
  say("exiting;");
  exit_process(0);
}

// The body of a death test: once the exit has begun, a thread runs
// `make_late()`, which must never return (its guard waits for the end).
// Expect "^exiting;$".
template <class MakeLate>
[[noreturn]] void exit_then_make(MakeLate make_late) {
  std::atexit(wait_for_the_late_thread);
  std::atomic<bool> waiting{false};
  std::thread late([&] {
    waiting = true;
    while (!exit_requested()) std::this_thread::yield();
    make_late();
    say("late one went on;");
    g_late_thread_went_on = true;
  });
  late.detach();
  while (!waiting) std::this_thread::yield();
  say("exiting;");
  exit_process(0);
}

// Death tests here start threads: the child re-runs the test binary.
class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace quaystep::testing

#endif  // TESTING_EXIT_PROBE_H_
