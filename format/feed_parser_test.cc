// A reader holding the feed parser holds up the exit until it gives the
// parser back, and none gets it once the exit has begun (death tests:
// testing/exit_probe.h).
#include "format/feed_parser.h"

#include <gtest/gtest.h>

#include "testing/exit_probe.h"

namespace quaystep {
namespace {

using FeedParserExitTest = testing::ExitDeathTest;

TEST_F(FeedParserExitTest, ExitWaitsUntilTheParserIsGivenBack) {
  EXPECT_EXIT(testing::exit_while_held([] { return FeedParser(); },
                                       [](FeedParser& parser) {
                                         return parser.prepare(64) == simdjson::SUCCESS
                                                    ? "parser given back;"
                                                    : "no room;";
                                       }),
              ::testing::ExitedWithCode(0), "^exiting;parser given back;exit handlers;$");
}

TEST_F(FeedParserExitTest, NoParserIsLentOnceTheExitHasBegun) {
  EXPECT_EXIT(testing::exit_then_make([] { const FeedParser parser; }),
              ::testing::ExitedWithCode(0), "^exiting;$");
}

}  // namespace
}  // namespace quaystep
