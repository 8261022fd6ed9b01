// An owner of a crypto object holds up the exit while it lives, and none is
// made once the exit has begun (death tests: testing/exit_probe.h).
#include "base/crypto.h"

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
using CryptoOwnerTest = testing::ExitDeathTest;

TEST_F(CryptoOwnerTest, ExitWaitsUntilTheObjectIsFreed) {
  EXPECT_EXIT(
      {
        std::atexit(note_exit_handlers);
        std::atomic<bool> holding{false};
        std::thread owner([&] {
          {
            const MdCtx ctx([] { return EVP_MD_CTX_new(); });
            holding = true;
            while (!exit_requested()) std::this_thread::yield();
            if (exit_went_on()) say("exit went on;");
            say(ctx ? "digest context freed;" : "no digest context;");
          }
          // The guard went with the object: the exit may now go on.
          for (;;) std::this_thread::yield();
        });
        owner.detach();
        while (!holding) std::this_thread::yield();
        say("exiting;");
        exit_process(0);
      },
      ::testing::ExitedWithCode(0), "^exiting;digest context freed;exit handlers;$");
}

TEST_F(CryptoOwnerTest, NothingIsMadeOnceTheExitHasBegun) {
  EXPECT_EXIT(
      {
        std::atexit(wait_for_the_late_thread);
        std::atomic<bool> waiting{false};
        std::thread late([&] {
          waiting = true;
          while (!exit_requested()) std::this_thread::yield();
          const MdCtx ctx([] {
            say("made;");
            return EVP_MD_CTX_new();
          });
          say("late owner granted;");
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
