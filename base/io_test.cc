/*
 * Exercises the descriptor helpers: UniqueFd ownership through move, close and release; read_all
 * and write_all over pipes; and glob's matching and its refusal of malformed patterns. Each test
 * builds its own pipes or temporary directory, so no state passes between tests. Glob expectations
 * are written as suffixes and prefixed with the temporary directory, in the exact order glob must
 * return them.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

// F_GETFD only reads the descriptor flags, so this tells an open number from a closed one without
// changing anything.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverWayItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Const, and never closed by hand: the check after the scope shows the destructor alone closed
    // it.
    const UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    UniqueFd moved(std::move(write_end));
    EXPECT_FALSE(write_end.valid());
    EXPECT_EQ(moved.get(), fds[1]);
    // The first close shuts fds[1]; the second finds nothing held and must still report success.
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(moved.close()) << "closing no descriptor succeeds";
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));

  // A fresh pipe for move assignment and release; the kernel may reuse the numbers just closed.
  ASSERT_EQ(::pipe(fds), 0);
  int kept;
  {
    UniqueFd owner(fds[0]);
    UniqueFd other(fds[1]);
    owner = std::move(other);  // closes what `owner` held
    EXPECT_FALSE(is_open(fds[0]));
    // release hands the descriptor out without closing it, so the destructor at the end of the
    // scope leaves it open for the manual close below.
    kept = owner.release();
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(ReadAllWriteAll, RoundTripThroughAPipeAcrossManyBuffers) {
  // The empty and one-byte cases check the edges; 8192 and 8193 sit at and just past that size;
  // the embedded NUL shows bytes are handled by length, not as a C string.
  const std::vector<std::string> cases = {"", "x", std::string(8192, 'a'),
                                          std::string(8193, 'b') + std::string(1, '\0') + "z",
                                          std::string(60000, 'q')};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // A pipe holds 64 KiB, so the whole write fits before anything reads.
    ASSERT_TRUE(write_all(write_end.get(), bytes));
    // Closing the only write end is what lets read_all see end of file; with it open, the read
    // would wait forever.
    write_end.reset();
    const IoResult<std::string> read = read_all(read_end.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);
  }
}

TEST(ReadAllWriteAll, FailuresAreTheOsErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Reading a pipe's write end and writing its read end both fail with EBADF, which must come back
  // unchanged as the raw OS code.
  const IoResult<std::string> read_wrong_end = read_all(write_end.get());
  ASSERT_FALSE(read_wrong_end);
  EXPECT_EQ(read_wrong_end.error().raw_os_error(), EBADF);
  const IoResult<void> write_wrong_end = write_all(read_end.get(), "x");
  ASSERT_FALSE(write_wrong_end);
  EXPECT_EQ(write_wrong_end.error().raw_os_error(), EBADF);
  // Success here, where a one-byte write to the same end just failed, shows an empty buffer never
  // reaches the system call.
  EXPECT_TRUE(write_all(read_end.get(), "")) << "nothing to write is no write at all";
}

TEST(Glob, MatchesPerComponentInByteOrder) {
  testing::TempDir dir;
  // The names cover a hidden file, an uppercase name, a literal backslash, brackets in a name, a
  // nested level, a near-miss suffix and a non-matching extension.
  for (const char* name : {"b.nupkg", "a.nupkg", ".hidden.nupkg", "B.nupkg", "a.nupkg.txt",
                           "c.partial", "back\\slash.nupkg", "sub/z.nupkg", "sub/a.nupkg",
                           "sub-x/a.nupkg", "[x].nupkg"}) {
    fs::create_directories((dir / name).parent_path());
    ASSERT_TRUE(testing::write_file(dir / name, "x"));
  }
  fs::create_directories(dir / "empty.nupkg");
  fs::create_symlink(dir / "missing", dir / "dangling.nupkg");
  const std::string base = dir.path().native();
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  };
  // Expected lists are in byte order: '.' (0x2E) before 'B' (0x42) before '[' (0x5B) before
  // lowercase. A leading '*' also matches a hidden name, and "[]x[]" is a single class of ']', 'x'
  // and '[', so it would need a one-character stem.
  const std::vector<Case> cases = {
      {"/*.nupkg",
       {"/.hidden.nupkg", "/B.nupkg", "/[x].nupkg", "/a.nupkg", "/b.nupkg", "/back\\slash.nupkg",
        "/dangling.nupkg", "/empty.nupkg"}},
      {"/?.nupkg", {"/B.nupkg", "/a.nupkg", "/b.nupkg"}},
      {"/[ab].nupkg", {"/a.nupkg", "/b.nupkg"}},
      {"/[!ab].nupkg", {"/B.nupkg"}},
      {"/[]x[].nupkg", {}},
      {"/back\\slash.*", {"/back\\slash.nupkg"}},
      // Directory by directory: "sub" sorts before "sub-x" though "sub-x/"
      // is the smaller string.
      {"/sub*/a.nupkg", {"/sub/a.nupkg", "/sub-x/a.nupkg"}},
      {"/sub/*", {"/sub/a.nupkg", "/sub/z.nupkg"}},
      {"/c.partial", {"/c.partial"}},
      {"/none/*.nupkg", {}},
      {"/none.nupkg", {}},
      {"/*.nupkg/*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The error text is printed on failure so an unexpected refusal shows its reason.
    const IoResult<std::vector<std::string>> found = glob(base + c.pattern);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<std::string> expected;
    for (const std::string& path : c.expected) expected.push_back(base + path);
    EXPECT_EQ(*found, expected);
  }
}

TEST(Glob, RefusesAPatternItCannotExpand) {
  // Positions count bytes from zero: "/tmp/" is five bytes, so the '[' is at 5. A class cannot
  // cross a '/', and a ']' straight after "[" or "[!" is a member rather than the end, so "[]" and
  // "[!]" stay open.
  const struct {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"/tmp/[*.nupkg", "unclosed character class at position 5"},
      {"/tmp/[a/b]", "unclosed character class at position 5"},
      {"[]", "unclosed character class at position 0"},
      {"[!]", "unclosed character class at position 0"},
      {std::string("/tmp/a\0b", 8), "the pattern holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const IoResult<std::vector<std::string>> found = glob(c.pattern);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(found.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace quaystep
