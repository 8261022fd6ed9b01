/*
 * Checks the facade's defaults and filtering: with no level set the message expression is never
 * evaluated, a LogCapture sees only admitted lines with level and target, and parse_level reads
 * names in any case.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace quaystep {
namespace {

TEST(Log, OffByDefaultFormatsNothing) {
  ASSERT_EQ(log::max_level(), log::Level::Off);
  bool formatted = false;
  // Records whether QLOG_ERROR evaluated its message argument at all.
  auto message = [&] {
    formatted = true;
    return std::string("x");
  };
  QLOG_ERROR("quaystep::misc", message());
  EXPECT_FALSE(formatted);
}

TEST(Log, CaptureSeesAdmittedLinesWithLevelAndTarget) {
  testing::LogCapture capture(log::Level::Info);
  QLOG_WARN("quaystep::misc", "one");
  // Debug is above Info, so it is dropped before reaching the capture.
  QLOG_DEBUG("quaystep::misc", "filtered");
  QLOG_INFO("quaystep::manager", std::string("two"));
  const std::vector<testing::LogLine> expected = {
      {log::Level::Warn, "quaystep::misc", "one"},
      {log::Level::Info, "quaystep::manager", "two"},
  };
  EXPECT_EQ(capture.lines(), expected);
  EXPECT_EQ(capture.messages("quaystep::manager"), std::vector<std::string>{"two"});
}

TEST(Log, ParsesLevelNames) {
  log::Level level;
  EXPECT_TRUE(log::parse_level("WARN", level));
  EXPECT_EQ(level, log::Level::Warn);
  EXPECT_TRUE(log::parse_level("trace", level));
  EXPECT_EQ(level, log::Level::Trace);
  EXPECT_FALSE(log::parse_level("verbose", level));
}

}  // namespace
}  // namespace quaystep
