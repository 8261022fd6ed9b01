// A reader holding the feed parser holds up the exit until it gives the
// parser back, and none gets it once the exit has begun. Each case ends its
// process, so each runs as a death test; what the threads did is read back
// from the child's standard error, written unbuffered.
#include "format/feed_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace quaystep {
namespace {

void say(std::string_view text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Set by an exit handler: the exit has gone past its wait for guards.
std::atomic<bool> g_exit_handlers_ran{false};

void note_exit_handlers() {
  g_exit_handlers_ran = true;
  say("exit handlers;");
}

// Set by a thread that got past a guard asked for once the exit had begun.
std::atomic<bool> g_late_thread_went_on{false};

// An exit handler that gives a late thread a bounded while to go on, which
// its guard must prevent.
void wait_for_the_late_thread() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!g_late_thread_went_on && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

// Gives the exit a bounded while to go on without this thread: true when
// its handlers ran meanwhile, which a guard held here must prevent.
bool exit_went_on() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_exit_handlers_ran) return true;
    std::this_thread::yield();
  }
  return false;
}

class FeedParserExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FeedParserExitTest, ExitWaitsUntilTheParserIsGivenBack) {
  EXPECT_EXIT(
      {
        std::atexit(note_exit_handlers);
        std::atomic<bool> holding{false};
        std::thread reader([&] {
          {
            FeedParser parser;
            holding = true;
            while (!exit_requested()) std::this_thread::yield();
            if (exit_went_on()) say("exit went on;");
            say(parser.prepare(64) == simdjson::SUCCESS ? "parser given back;" : "no room;");
          }
          for (;;) std::this_thread::yield();
        });
        reader.detach();
        while (!holding) std::this_thread::yield();
        say("exiting;");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^exiting;parser given back;exit handlers;$");
}

TEST_F(FeedParserExitTest, NoParserIsLentOnceTheExitHasBegun) {
  EXPECT_EXIT(
      {
        std::atexit(wait_for_the_late_thread);
        std::atomic<bool> waiting{false};
        std::thread late([&] {
          waiting = true;
          while (!exit_requested()) std::this_thread::yield();
          FeedParser parser;
          say("late parser lent;");
          g_late_thread_went_on = true;
        });
        late.detach();
        while (!waiting) std::this_thread::yield();
        say("exiting;");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^exiting;$");
}

}  // namespace
}  // namespace quaystep
