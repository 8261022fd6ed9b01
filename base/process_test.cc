/*
 * Tests run_process end to end by starting /bin/sh or small scripts and checking the files or pipe
 * output they leave behind. Each test covers one promise of the header: argument passing and exit
 * status, working directory, environment layering, relative program lookup, handing over one
 * descriptor, start failures as the call's error, and rejection of bad text. The environment
 * variables and current directory that tests change are put back afterwards.
 */
#include "base/process.h"
#include "testing/temp_dir.h"
#include "testing/files.h"
#include "base/io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace quaystep {
namespace {

using testing::TempDir;

using testing::read_file;

// Runs a shell script to the end and gives its exit status.
int run_script(const std::string& script, const std::optional<std::filesystem::path>& cwd = {},
               const std::optional<EnvironmentMap>& env = {}) {
  // The script is a single argument after -c, so the shell does its own parsing and redirection;
  // -1 stands for a failed start or wait, which no exit status matches.
  IoResult<ChildHandle> child = run_process("/bin/sh", {"-c", script}, cwd, env);
  EXPECT_TRUE(child) << child.error().debug_string();
  if (!child) return -1;
  EXPECT_GT(child->pid(), 0);
  IoResult<int> status = child->wait();
  EXPECT_TRUE(status);
  return status ? *status : -1;
}

TEST(RunProcess, PassesArgumentsAndReportsTheExitStatus) {
  TempDir dir;
  const std::filesystem::path out = dir.path() / "out";
  // With -c the word after the script ("sh") becomes $0, so $1 is the output path and printf
  // prints each of the three arguments followed by a bar, "<out>|two words||", showing the space
  // and the empty argument kept.
  IoResult<ChildHandle> child =
      run_process("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$1\"; exit 7", "sh", out.string(),
                              "two words", ""});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(read_file(out), out.string() + "|two words||");
}

TEST(RunProcess, StartsInTheGivenWorkingDirectoryOrTheCallers) {
  TempDir dir;
  EXPECT_EQ(run_script("pwd > out", dir.path()), 0);
  EXPECT_EQ(read_file(dir.path() / "out"), dir.path().string() + "\n");

  const std::filesystem::path out = dir.path() / "caller";
  // Without a working directory the child starts where this test process is, so the file path is
  // absolute and the result is compared with current_path().
  EXPECT_EQ(run_script("pwd > '" + out.string() + "'"), 0);
  EXPECT_EQ(read_file(out), std::filesystem::current_path().string() + "\n");
}

TEST(RunProcess, SetsEnvironmentEntriesOnTopOfTheInheritedOnes) {
  TempDir dir;
  ASSERT_EQ(::setenv("QS_PROCESS_INHERITED", "kept", 1), 0);
  ASSERT_EQ(::setenv("QS_PROCESS_REPLACED", "old", 1), 0);
  const EnvironmentMap env = {{"QS_PROCESS_ADDED", "new value"}, {"QS_PROCESS_REPLACED", "new"}};
  EXPECT_EQ(run_script("echo \"$QS_PROCESS_INHERITED|$QS_PROCESS_REPLACED|$QS_PROCESS_ADDED\" > out",
                       dir.path(), env),
            0);
  EXPECT_EQ(read_file(dir.path() / "out"), "kept|new|new value\n");

  // Without a map the child sees the parent's environment unchanged.
  EXPECT_EQ(run_script("echo \"$QS_PROCESS_REPLACED|$QS_PROCESS_ADDED\" > out", dir.path()), 0);
  // QS_PROCESS_ADDED came only from the map, so here it expands to nothing.
  EXPECT_EQ(read_file(dir.path() / "out"), "old|\n");
  ::unsetenv("QS_PROCESS_INHERITED");
  ::unsetenv("QS_PROCESS_REPLACED");
}

// A relative program path names a file below the caller's directory, not
// below the child's working directory.
TEST(RunProcess, ResolvesARelativeProgramAgainstTheCallersDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "usr" / "bin");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  const std::filesystem::path tool = dir.path() / "usr" / "bin" / "tool";
  std::ofstream(tool) << "#!/bin/sh\npwd > out\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  // The current directory changes only around the call and is put back before any ASSERT can
  // return early.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  IoResult<ChildHandle> child = run_process("usr/bin/tool", {}, dir.path() / "elsewhere");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(child) << child.error().debug_string();
  EXPECT_EQ(child->wait(), 0);
  // pwd ran in elsewhere, yet the tool was found below dir, the caller's directory at the call.
  EXPECT_EQ(read_file(dir.path() / "elsewhere" / "out"), (dir.path() / "elsewhere").string() + "\n");
}

// The program and the optional working directory are both joined onto the temporary directory;
// kind and code are the expected error kind and errno.
struct StartFailure {
  const char* name;
  std::filesystem::path program;  // relative to the temporary directory
  std::optional<std::filesystem::path> cwd;
  IoKind kind;
  int code;
};

// The passed descriptor arrives as the child's descriptor 3, whatever its
// number here, even 3 itself (which dup2 onto itself would leave
// close-on-exec); nothing else of ours does.
TEST(RunProcess, HandsOverThePassedDescriptorAsItsThird) {
  for (const bool already_third : {false, true}) {
    SCOPED_TRACE(already_third ? "already descriptor 3" : "another number");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    UniqueFd saved_third;  // what descriptor 3 held here (if anything), put back after
    if (already_third) {
      // Saves what descriptor 3 held at a number of at least 10; when 3 was closed this gives -1
      // and saved_third stays invalid, so nothing is restored.
      saved_third = UniqueFd(::fcntl(kPassedFd, F_DUPFD_CLOEXEC, 10));
      ASSERT_EQ(::dup3(write_end.get(), kPassedFd, O_CLOEXEC), kPassedFd);
      write_end = UniqueFd(kPassedFd);
    }
    // A close-on-exec descriptor the child must not see; the script writes "leaked" if
    // /proc/self/fd shows its number.
    UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    IoResult<ChildHandle> child = run_process(
        "/bin/sh",
        {"-c", "echo passed >&3; [ -e /proc/self/fd/" + std::to_string(other.get()) +
                   " ] && echo leaked >&3; exit 0"},
        std::nullopt, std::nullopt, write_end.get());
    ASSERT_TRUE(child) << child.error().debug_string();
    // Closing our write end leaves the child's copy as the only one, so the read below reaches end
    // of file when the child exits; in the second round it also frees descriptor 3 for the
    // restore.
    write_end.reset();
    if (saved_third.valid()) {
      ASSERT_EQ(::dup3(saved_third.get(), kPassedFd, O_CLOEXEC), kPassedFd);
    }
    EXPECT_EQ(child->wait(), 0);
    std::string got;
    char chunk[64];
    for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    EXPECT_EQ(got, "passed\n");
  }
}

TEST(RunProcess, AFailedStartIsTheCallsError) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "#!/bin/sh\nexit 0\n";
  // No execute bit, so the start fails with EACCES.
  std::filesystem::permissions(dir.path() / "plain", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
  // Joining an absolute path onto the temporary directory yields that path alone, so /bin/true
  // stays as it is and only the working directory is missing.
  const StartFailure cases[] = {
      {"missing program", "missing", std::nullopt, IoKind::NotFound, ENOENT},
      {"not executable", "plain", std::nullopt, IoKind::PermissionDenied, EACCES},
      {"missing working directory", "/bin/true", std::filesystem::path("gone"), IoKind::NotFound,
       ENOENT},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::filesystem::path> cwd;
    if (c.cwd) cwd = dir.path() / *c.cwd;
    IoResult<ChildHandle> child = run_process(dir.path() / c.program, {}, cwd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), c.kind);
    EXPECT_EQ(child.error().raw_os_error(), c.code);
  }
}

TEST(RunProcess, RejectsNulBytesAndBadVariableNames) {
  // The length keeps the embedded NUL, which the literal alone would end at.
  EXPECT_EQ(run_process("/bin/true", {std::string("a\0b", 3)}).error().kind(),
            IoKind::InvalidInput);
  EXPECT_EQ(run_process("/bin/true", {}, std::nullopt, EnvironmentMap{{"A=B", "c"}})
                .error()
                .kind(),
            IoKind::InvalidInput);
}

}  // namespace
}  // namespace quaystep
