// A reader holding the feed parser holds up the exit until it gives the
// parser back, and none gets it once the exit has begun (death tests:
// testing/exit_probe.h).
#include "format/feed_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testing/exit_probe.h"

namespace quaystep {
namespace {

using testing::exit_went_on;
using testing::g_late_thread_went_on;
using testing::note_exit_handlers;
using testing::say;
using testing::wait_for_the_late_thread;
using FeedParserExitTest = testing::ExitDeathTest;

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
