// The exit waits for guard holders and strands late comers. Each case ends
// its process, so each runs as a death test (testing/exit_probe.h).
#include "base/exit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testing/exit_probe.h"

namespace quaystep {
namespace {

using testing::say;
using ExitGateTest = testing::ExitDeathTest;

// The holder sees the request, finishes, and only then does the process end.
TEST_F(ExitGateTest, ExitWaitsForTheGuardHolder) {
  EXPECT_EXIT(
      {
        std::atomic<bool> holding{false};
        std::thread holder([&] {
          const ExitGuard guard;
          holding = true;
          while (!exit_requested()) std::this_thread::yield();
          say("holder done;");
        });
        while (!holding) std::this_thread::yield();
        say("exiting;");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^exiting;holder done;$");
}

// A guard asked for once the exit has begun is never granted, and a guard
// held by the exiting thread itself does not hold the exit up.
TEST_F(ExitGateTest, LateGuardsNeverReturnAndOwnGuardsDoNotBlock) {
  EXPECT_EXIT(
      {
        std::atomic<bool> requested{false};
        std::thread late([&] {
          while (!requested) std::this_thread::yield();
          while (!exit_requested()) std::this_thread::yield();
          const ExitGuard guard;
          say("late guard granted;");
        });
        late.detach();
        const ExitGuard outer;
        const ExitGuard inner;  // nested in the same thread
        requested = true;
        say("exiting;");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^exiting;$");
}

// Exit handlers run on the exiting thread; one that comes back into guarded
// code goes through instead of waiting for the end it is part of.
TEST_F(ExitGateTest, ExitHandlersGetTheirGuards) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          const ExitGuard guard;
          say("handler;");
        });
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^handler;$");
}

// Two threads ending the process at once: one exit, with its status.
TEST_F(ExitGateTest, SecondExitWaitsForTheFirst) {
  EXPECT_EXIT(
      {
        std::thread other([] { exit_process(0); });
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaystep
