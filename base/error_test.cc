/*
 * Checks Error's renderings kind by kind. A table pairs each factory call with its expected user
 * text and debug form. Separate cases then pin down which kinds report a cause, how a path holding
 * an invalid UTF-8 byte is shown, and that IoError keeps its os number and kind.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quaystep {
namespace {

// One row: the error as built, its expected to_string() and its expected debug_string().
struct TextCase {
  Error error;
  const char* text;
  const char* debug;
};

TEST(Error, RendersEveryKind) {
  // The os rows depend on the platform's errno numbers and strerror texts (ENOENT as 2). The
  // maximal size checks full 64-bit printing. The last row checks that to_string leaves quotes and
  // a newline alone while debug_string escapes them.
  const TextCase cases[] = {
      {Error::file_not_found("/opt/x"), "File does not exist: /opt/x",
       "FileNotFound(\"/opt/x\")"},
      {Error::io(IoError::from_os(ENOENT)), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {Error::io(IoError::custom(IoKind::Other, "Failed to lock file: x")),
       "IO error: Failed to lock file: x",
       "Io(Custom { kind: Other, error: \"Failed to lock file: x\" })"},
      {Error::checksum_invalid("/tmp/a b.nupkg", "AA", "bb"),
       "Checksum did not match for /tmp/a b.nupkg (expected AA, actual bb)",
       "ChecksumInvalid(\"/tmp/a b.nupkg\", \"AA\", \"bb\")"},
      {Error::size_invalid("/p", 18446744073709551615ull, 0),
       "Size did not match for /p (expected 18446744073709551615, actual 0)",
       "SizeInvalid(\"/p\", 18446744073709551615, 0)"},
      {Error::zip("invalid Zip archive"), "Zip error: invalid Zip archive",
       "Zip(\"invalid Zip archive\")"},
      {Error::network(NetworkError::http("http status: 404")),
       "Network error: Http error: http status: 404", "Network(Http(\"http status: 404\"))"},
      {Error::network(NetworkError::url("relative URL without a base")),
       "Network error: Url error: relative URL without a base",
       "Network(Url(\"relative URL without a base\"))"},
      {Error::json("bad"), "Json error: bad", "Json(\"bad\")"},
      {Error::semver("bad"), "Semver parse error: bad", "Semver(\"bad\")"},
      {Error::invalid_package("no manifest"), "This update package is invalid: no manifest.",
       "InvalidPackage(\"no manifest\")"},
      {Error::not_installed("x"), "This application is not properly installed: x",
       "NotInstalled(\"x\")"},
      {Error::not_supported("x"), "This is not supported: x", "NotSupported(\"x\")"},
      {Error::other("just \"this\"\n"), "just \"this\"\n", "Other(\"just \\\"this\\\"\\n\")"},
  };
  for (const TextCase& c : cases) {
    // Labels a failing check with the row's expected text, since the loop alone would not say
    // which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(Error, CauseOnlyForWrappingKinds) {
  EXPECT_EQ(Error::io(IoError::from_os(EACCES)).cause(), "Permission denied (os error 13)");
  EXPECT_EQ(Error::zip("z").cause(), "z");
  EXPECT_EQ(Error::json("j").cause(), "j");
  EXPECT_EQ(Error::semver("s").cause(), "s");
  // Network wraps another error yet reports no cause, because cause() lists only Io, Zip, Json and
  // Semver.
  EXPECT_EQ(Error::network(NetworkError::http("h")).cause(), std::nullopt);
  EXPECT_EQ(Error::other("o").cause(), std::nullopt);
  EXPECT_EQ(Error::file_not_found("/f").cause(), std::nullopt);
}

TEST(Error, PathsWithInvalidUtf8RenderLossyInTextAndEscapedInDebug) {
  // Built as std::string so the 0xFF byte enters the path unchanged; EF BF BD is the UTF-8 form of
  // the replacement character.
  const Error error = Error::file_not_found(std::string("/tmp/\xFF.bin"));
  EXPECT_EQ(error.to_string(), "File does not exist: /tmp/\xEF\xBF\xBD.bin");
  EXPECT_EQ(error.debug_string(), "FileNotFound(\"/tmp/\\xFF.bin\")");
}

TEST(IoError, KeepsNumberAndKind) {
  const IoError error = IoError::from_os(EEXIST);
  EXPECT_EQ(error.raw_os_error(), EEXIST);
  EXPECT_EQ(error.kind(), IoKind::AlreadyExists);
  const IoError custom = IoError::custom(IoKind::InvalidInput, "nul byte");
  // A custom error carries no os number, and its text is its message alone.
  EXPECT_EQ(custom.raw_os_error(), std::nullopt);
  EXPECT_EQ(custom.to_string(), "nul byte");
}

}  // namespace
}  // namespace quaystep
