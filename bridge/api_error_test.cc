/*
 * Checks the layout of ApiError::text, that from_engine keeps an engine error's cause, and that
 * guard_failure turns each kind of escape into text. TurnsEveryEscapeIntoText expects bare
 * messages, which holds only while no recording hook is installed and backtraces are off. The last
 * test installs a hook and switches backtraces on for the rest of the process, so it has to come
 * after the others.
 */
#include "bridge/api_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/diagnostics.h"

namespace quaystep {
namespace {

struct TextCase {
  const char* name;
  ApiError error;
  const char* text;
};

TEST(ApiErrorText, CausesAndBacktrace) {
  // Every case builds its ApiError directly, so the expected text never depends on the environment
  // or on capturing a stack.
  const TextCase cases[] = {
      {"message only", {"boom", {}, ""}, "boom"},
      {"one cause", {"top", {"low"}, ""}, "top\n\nCaused by:\n    low"},
      {"one multi-line cause", {"top", {"a\nb"}, ""}, "top\n\nCaused by:\n    a\n    b"},
      {"several causes",
       {"top", {"first", "second\nmore"}, ""},
       "top\n\nCaused by:\n    0: first\n    1: second\n       more"},
      {"backtrace lines lose trailing blanks",
       {"top", {}, "   0: f  \n   1: g\t"},
       "top\n\nStack backtrace:\n   0: f\n   1: g"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ApiErrorText, EngineErrorKeepsItsCause) {
  const ApiError error = ApiError::from_engine(Error::json("bad token"));
  ASSERT_EQ(error.causes.size(), 1u);
  EXPECT_EQ(error.causes[0], "bad token");
  EXPECT_EQ(error.text().find(error.message + "\n\nCaused by:\n    bad token"), 0u);
}

TEST(FailureGuard, TurnsEveryEscapeIntoText) {
  EXPECT_EQ(guard_failure([] {}), std::nullopt);
  EXPECT_EQ(guard_failure([] { raise_failure("broken"); }), "broken");
  EXPECT_EQ(guard_failure([] { throw std::out_of_range("index 4"); }), "index 4");
  // A thrown value that is not a std::exception carries no message, so the placeholder text stands
  // in for it.
  EXPECT_EQ(guard_failure([] { throw 42; }), kFailureWithoutMessage);
  EXPECT_EQ(take_failure_backtrace(), "");  // the guard emptied the slot
}

// Runs last in its process when run as a whole binary: it switches
// backtraces on for good.
TEST(FailureGuard, AfterSetupFailuresCarryANamedBacktrace) {
  ::unsetenv(kBacktraceVariable);
  // With the variable unset, set-up defines it as "1" and installs a recording hook, so later
  // failures carry their frames.
  setup_diagnostics();
  EXPECT_STREQ(std::getenv(kBacktraceVariable), "1");
  std::optional<std::string> text = guard_failure([] { raise_failure("broken"); });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("broken\n\nStack backtrace:\n", 0), 0u) << *text;
  EXPECT_NE(text->find("quaystep::raise_failure"), std::string::npos) << *text;

  // Errors made after set-up read the cached switch and capture a backtrace too.
  const ApiError error = ApiError::bridge("late");
  EXPECT_EQ(error.text().rfind("late\n\nStack backtrace:\n", 0), 0u);

  // A second set-up leaves the switch as it is.
  ::setenv(kBacktraceVariable, "full", 1);
  setup_diagnostics();
  EXPECT_STREQ(std::getenv(kBacktraceVariable), "full");
}

}  // namespace
}  // namespace quaystep
