// An owner of a crypto object holds up the exit while it lives, and none is
// made once the exit has begun (death tests: testing/exit_probe.h).
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "testing/exit_probe.h"

namespace quaystep {
namespace {

using CryptoOwnerTest = testing::ExitDeathTest;

TEST_F(CryptoOwnerTest, ExitWaitsUntilTheObjectIsFreed) {
  EXPECT_EXIT(testing::exit_while_held([] { return MdCtx([] { return EVP_MD_CTX_new(); }); },
                                       [](const MdCtx& ctx) {
                                         return ctx ? "digest context freed;"
                                                    : "no digest context;";
                                       }),
              ::testing::ExitedWithCode(0), "^exiting;digest context freed;exit handlers;$");
}

TEST_F(CryptoOwnerTest, NothingIsMadeOnceTheExitHasBegun) {
  EXPECT_EXIT(testing::exit_then_make([] {
                const MdCtx ctx([] {
                  testing::say("made;");
                  return EVP_MD_CTX_new();
                });
              }),
              ::testing::ExitedWithCode(0), "^exiting;$");
}

}  // namespace
}  // namespace quaystep
