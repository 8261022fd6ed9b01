// An owner of a crypto object holds up the exit while it lives, and none is
// made once the exit has begun. Each case ends its process, so each runs as
// a death test; what the threads did is read back from the child's standard
// error, written unbuffered.
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>

namespace quaystep {
namespace {

void say(std::string_view text) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

class CryptoOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CryptoOwnerTest, ExitWaitsUntilTheObjectIsFreed) {
  EXPECT_EXIT(
      {
        std::atomic<bool> holding{false};
        std::thread owner([&] {
          {
            const MdCtx ctx([] { return EVP_MD_CTX_new(); });
            holding = true;
            while (!exit_requested()) std::this_thread::yield();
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
      ::testing::ExitedWithCode(0), "^exiting;digest context freed;$");
}

TEST_F(CryptoOwnerTest, NothingIsMadeOnceTheExitHasBegun) {
  EXPECT_EXIT(
      {
        std::atomic<bool> waiting{false};
        std::thread late([&] {
          waiting = true;
          while (!exit_requested()) std::this_thread::yield();
          const MdCtx ctx([] {
            say("made;");
            return EVP_MD_CTX_new();
          });
          say("late owner granted;");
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
