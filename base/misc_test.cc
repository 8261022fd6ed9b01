/*
 * Tests retry_io, to_hex and calculate_sha1_sha256. The RetryIo fixture installs record_pause as
 * the retry sleeper before each test and restores the real sleep afterwards, so retries take no
 * time and the pauses asked for collect in g_pauses for comparison. Operations are lambdas that
 * count their calls through a reference, and a LogCapture records the warning lines retry_io
 * writes. The digest tests write files into a TempDir, compare both digests with fixed vectors,
 * and check the Io errors for a missing path and for a directory.
 */
#include "base/misc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

// Every pause retry_io asked for in the current test, in order; SetUp clears it, so each test sees
// only its own pauses.
std::vector<std::chrono::milliseconds> g_pauses;
void record_pause(std::chrono::milliseconds pause) { g_pauses.push_back(pause); }

class RetryIo : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pauses.clear();
    set_retry_sleeper(&record_pause);
  }
  // Restoring is needed because the sleeper is process-wide: without it, tests run after this
  // fixture would keep recording instead of sleeping.
  void TearDown() override { set_retry_sleeper(nullptr); }

  // An operation that fails `failures` times with ENOENT, then gives 42.
  static auto failing(int failures, int& calls) {
    // `calls` is captured by reference so the test can read the count after retry_io has used the
    // lambda; the old value is compared, so with failures = 3 the calls at 0, 1 and 2 fail and the
    // fourth gives 42.
    return [failures, &calls]() -> IoResult<int> {
      if (calls++ < failures) return std::unexpected(IoError::from_os(ENOENT));
      return 42;
    };
  }
};

// The debug_string of IoError::from_os(ENOENT), which retry_io embeds in each warning line.
const std::string kEnoentDebug =
    "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

TEST_F(RetryIo, FirstSuccessLogsNothingAndDoesNotSleep) {
  testing::LogCapture capture;
  int calls = 0;
  const IoResult<int> result = retry_io(failing(0, calls));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(g_pauses.empty());
}

TEST_F(RetryIo, ThreeFailuresThenSuccessLogsEachPause) {
  testing::LogCapture capture;
  int calls = 0;
  // Three failures use all three pauses; the fourth, final attempt succeeds, and that success is
  // returned even though no pause follows it.
  const IoResult<int> result = retry_io(failing(3, calls));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(calls, 4);
  const std::vector<testing::LogLine> expected = {
      {log::Level::Warn, "quaystep::misc", "Retrying operation in 333ms... (error was: " + kEnoentDebug + ")"},
      {log::Level::Warn, "quaystep::misc", "Retrying operation in 666ms... (error was: " + kEnoentDebug + ")"},
      {log::Level::Warn, "quaystep::misc", "Retrying operation in 1000ms... (error was: " + kEnoentDebug + ")"},
  };
  EXPECT_EQ(capture.lines(), expected);
  const std::vector<std::chrono::milliseconds> pauses = {
      std::chrono::milliseconds(333), std::chrono::milliseconds(666),
      std::chrono::milliseconds(1000)};
  EXPECT_EQ(g_pauses, pauses);
}

TEST_F(RetryIo, FourFailuresReturnTheLastErrorAfterThreeLines) {
  testing::LogCapture capture;
  int calls = 0;
  // Each attempt fails with its own message, so the result reading "attempt 4" shows that the last
  // error is returned and the first three appear only in the log.
  auto operation = [&calls]() -> IoResult<int> {
    ++calls;
    return std::unexpected(IoError::custom(IoKind::Other, "attempt " + std::to_string(calls)));
  };
  const IoResult<int> result = retry_io(operation);
  ASSERT_FALSE(result);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(result.error().to_string(), "attempt 4");
  const std::vector<std::string> expected = {
      "Retrying operation in 333ms... (error was: Custom { kind: Other, error: \"attempt 1\" })",
      "Retrying operation in 666ms... (error was: Custom { kind: Other, error: \"attempt 2\" })",
      "Retrying operation in 1000ms... (error was: Custom { kind: Other, error: \"attempt 3\" })",
  };
  EXPECT_EQ(capture.messages("quaystep::misc"), expected);
  EXPECT_EQ(g_pauses.size(), 3u);
}

TEST_F(RetryIo, NoLinesWhenWarningsAreNotAdmitted) {
  // Only Error and above are admitted; the retries and pauses still happen, and only the warning
  // lines are filtered.
  testing::LogCapture capture(log::Level::Error);
  int calls = 0;
  // Calls 0 and 1 fail and the third succeeds, after pauses of 333 and 666 ms, so exactly two
  // pauses are recorded.
  EXPECT_TRUE(retry_io(failing(2, calls)));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(g_pauses.size(), 2u);
}

TEST(ToHex, TwoUppercaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  EXPECT_EQ(to_hex(bytes), "0AFF005C");
  // An empty span gives an empty string.
  EXPECT_EQ(to_hex({}), "");
}

using testing::TempDir;

struct DigestCase {
  const char* name;
  std::string content;
  const char* sha1;
  const char* sha256;
};

TEST(CalculateSha1Sha256, MatchesKnownVectors) {
  const DigestCase cases[] = {
      {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      // Spans fifteen full chunks and a partial one.
      {"million a", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F",
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  TempDir dir;
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() / c.name;
    // Written in binary mode, so the file holds exactly `content` and the digest covers those
    // bytes.
    std::ofstream(file, std::ios::binary) << c.content;
    const auto digests = calculate_sha1_sha256(file);
    ASSERT_TRUE(digests) << digests.error().to_string();
    EXPECT_EQ(digests->first, c.sha1);
    EXPECT_EQ(digests->second, c.sha256);
  }
}

TEST(CalculateSha1Sha256, UnreadableFilesGiveIoErrors) {
  TempDir dir;
  const auto missing = calculate_sha1_sha256(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The os error 2 is the ENOENT from opening the missing path, wrapped as ErrorKind::Io.
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");

  // Opening a directory read-only succeeds; the first read fails.
  const auto directory = calculate_sha1_sha256(dir.path());
  ASSERT_FALSE(directory);
  // A failed read still carries an IoError, and its kind tells the directory case apart from other
  // failures.
  ASSERT_NE(directory.error().io_error(), nullptr);
  EXPECT_EQ(directory.error().io_error()->kind(), IoKind::IsADirectory);
}

}  // namespace
}  // namespace quaystep
