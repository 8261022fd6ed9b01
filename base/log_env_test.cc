/*
 * Tests the environment-driven sink: how env_log_level maps values, the line format, and
 * install_log_sink_for writing through a pipe that the test reads back. The fixture's pipe is
 * non-blocking, so drain stops when the pipe is empty instead of waiting. TearDown clears the sink
 * and restores the level found in SetUp, so later tests see the facade as before.
 */
#include "base/log_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace quaystep::log {
namespace {

TEST(EnvLogLevel, NamesLevelsAndNothingElse) {
  struct Case {
    const char* value;
    std::optional<Level> level;
    bool unknown;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false}, {"", std::nullopt, false},
      {"off", std::nullopt, false},   {"error", Level::Error, false},
      {"WARN", Level::Warn, false},   {"warning", Level::Warn, false},
      {"Info", Level::Info, false},   {"debug", Level::Debug, false},
      {"trace", Level::Trace, false}, {"verbose", std::nullopt, true},
      {"1", std::nullopt, true},      {" info", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // Seeded with the opposite of the expected flag, so the check fails unless env_log_level sets
    // it on every path.
    bool unknown = !c.unknown;
    EXPECT_EQ(env_log_level(c.value, unknown), c.level);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(EnvLogLevel, LineFormat) {
  EXPECT_EQ(format_log_line(Level::Warn, "quaystep::misc", "Retrying"),
            "WARN quaystep::misc: Retrying\n");
  EXPECT_EQ(format_log_line(Level::Trace, "quaystep::bundle", ""), "TRACE quaystep::bundle: \n");
}

// Installs the sink on a pipe and reads back what the facade wrote.
class EnvLogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking so drain returns on an empty pipe and a test that filled the pipe would not
    // hang in the sink.
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    previous_ = max_level();
  }
  void TearDown() override {
    set_sink(nullptr, nullptr);
    set_max_level(previous_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string drain() {
    std::string out;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }
  int fds_[2] = {-1, -1};
  Level previous_ = Level::Off;
};

TEST_F(EnvLogSinkTest, WritesAdmittedLevelsWithTargets) {
  // "info" admits Error and Info but not Debug; lines arrive in call order.
  ASSERT_TRUE(install_log_sink_for("info", fds_[1]));
  QLOG_ERROR("quaystep::manager", "broken");
  QLOG_INFO("quaystep::app", "QuaystepApp: Running with args: []");
  QLOG_DEBUG("quaystep::bundle", "hidden");
  EXPECT_EQ(drain(),
            "ERROR quaystep::manager: broken\n"
            "INFO quaystep::app: QuaystepApp: Running with args: []\n");
}

TEST_F(EnvLogSinkTest, UnsetEmptyOrOffChangesNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "off"}) {
    // Reset before each value so a level left by an earlier iteration cannot hide a wrong install.
    set_max_level(Level::Off);
    EXPECT_FALSE(install_log_sink_for(value, fds_[1]));
    EXPECT_EQ(max_level(), Level::Off);
    QLOG_ERROR("quaystep::manager", "broken");
  }
  EXPECT_EQ(drain(), "");
}

TEST_F(EnvLogSinkTest, UnknownValueIsReportedOnceAndLeavesLoggingOff) {
  set_max_level(Level::Off);
  EXPECT_FALSE(install_log_sink_for("loud", fds_[1]));
  EXPECT_EQ(max_level(), Level::Off);
  QLOG_ERROR("quaystep::manager", "broken");
  // The value appears quoted, and no log line follows because no sink was installed.
  EXPECT_EQ(drain(),
            "quaystep: QUAYSTEP_LOG=\"loud\" is not a level (error, warn, info, debug, trace); "
            "logging stays off\n");
}

}  // namespace
}  // namespace quaystep::log
