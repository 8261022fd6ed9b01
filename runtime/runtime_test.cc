/*
 * Tests the AppImage runtime end to end. SetUp builds a small app folder whose AppRun script
 * records its variables, arguments, a data file and a write attempt into an out folder, packs the
 * folder with mksquashfs, and puts the runtime's ELF bytes in front to make "My App.AppImage".
 * Tests start that file through /bin/sh in a chosen working directory, with TMPDIR set to the
 * fixture's tmp folder, and check AppRun's records, exit statuses, the mount table and what is
 * left behind. Tests that mount skip when why_no_fuse gives a reason. TearDown requires tmp to be
 * empty, so every mount point and extracted copy must be gone by then.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "format/appimage_layout.h"
#include "project_version.h"
#include "runtime/extract.h"
#include "runtime/mount.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep::runtime {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Upper bound on each wait for a child and on each polling loop, so a hung runtime fails a test
// instead of stalling it.
constexpr auto kBound = std::chrono::seconds(60);

// The app of every test image. It writes what it sees into $RT_OUT, tries
// to write into its own folder, and ends as $RT_MODE and $RT_STATUS say;
// "grandchild" leaves a process behind whose working directory is in the
// app's folder, started before AppRun exits.
constexpr std::string_view kAppRun = R"(#!/bin/sh
out=$RT_OUT
printf 'APPIMAGE=%s\nAPPDIR=%s\nARGV0=%s\nOWD=%s\n' "$APPIMAGE" "$APPDIR" "$ARGV0" "$OWD" >"$out/env"
for arg in "$@"; do printf '%s\n' "$arg"; done >"$out/args"
cat "$APPDIR/data/hello.txt" >"$out/data" 2>&1
if touch "$APPDIR/new" 2>"$out/write-error"; then echo written >"$out/write"; else echo refused >"$out/write"; fi
case $RT_MODE in
  grandchild)
    setsid sh -c 'cd "$APPDIR" && echo $$ >"$RT_OUT/pid.tmp" && mv "$RT_OUT/pid.tmp" "$RT_OUT/grandchild" && exec sleep 300' \
      </dev/null >/dev/null 2>&1 &
    while [ ! -e "$out/grandchild" ]; do sleep 0.05; done ;;
  killed) kill -KILL $$ ;;
  trapping)
    trap 'echo TERM >"$out/signal"; exit 7' TERM
    trap 'echo INT >"$out/signal"; exit 8' INT
    touch "$out/ready"
    while :; do sleep 0.05; done ;;
esac
exit "${RT_STATUS:-0}"
)";

// Sets the mode explicitly after writing, so the result does not depend on the umask; the extract
// test relies on this to get 04755. An ASSERT inside this void helper returns only from the
// helper, not from the calling test.
void write(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(testing::write_file(path, bytes));
  fs::permissions(path, mode);
}

// Keeps only the ELF part of the built runtime, cut at the end that elf_file_end reports, so an
// image appended to it starts right after the ELF. If no end is found the result is empty, and
// images built from it then fail in the tests that use them.
std::string runtime_bytes() {
  const std::string runtime = read_file(QUAYSTEP_RUNTIME_PATH);
  auto end = elf_file_end(QUAYSTEP_RUNTIME_PATH);
  return end ? runtime.substr(0, *end) : std::string();
}

// `folder`'s image, as quaystep appimage makes it, with `extra` options.
void make_image(const fs::path& folder, const fs::path& image, std::vector<std::string> extra = {}) {
  // Folder and image come first, then kImageBuildParameters, so test images get the same build
  // options as real ones; a single processor and no progress output keep the runs quiet.
  std::vector<std::string> args{folder.string(), image.string()};
  for (const std::string_view parameter : kImageBuildParameters) args.emplace_back(parameter);
  args.insert(args.end(), {"-quiet", "-no-progress", "-processors", "1"});
  args.insert(args.end(), extra.begin(), extra.end());
  // mksquashfs must exit with 0 within kBound, or the calling test fails.
  ASSERT_EQ(testing::wait_child(testing::start_child("/usr/bin/mksquashfs", args), kBound), 0);
}

// The squashfs is written beside the output under the same name plus ".squashfs" and removed
// afterwards; for example "My App.AppImage" uses "My App.AppImage.squashfs".
void make_appimage(const fs::path& folder, const fs::path& out) {
  const fs::path image = out.string() + ".squashfs";
  make_image(folder, image);
  write(out, runtime_bytes() + read_file(image), fs::perms(0755));
  fs::remove(image);
}

struct Outcome {
  // Stays -1 when wait_child_status gives no status within the bound.
  int status = -1;  // as a shell gives it: 128 + the signal
  std::string err;  // standard error
};

// Runs `command` (program and arguments) in `cwd` with `env` ("NAME=value")
// added, within the bound.
Outcome run(const std::vector<std::string>& command, const fs::path& cwd,
            const std::vector<std::string>& env, const fs::path& err_file) {
  // The script takes cwd as $0 and the error file as $1, shifts $1 away, exits with 126 if the cd
  // fails, and execs the rest with stderr redirected to err_file. For example, run({"a","b"},
  // "/w", {"X=1"}, "/e") becomes /bin/sh -c script /w /e env X=1 a b, which runs "env X=1 a b" in
  // /w with stderr in /e. Standard output is inherited.
  std::vector<std::string> args{"-c", R"(dir=$0 err=$1; shift; cd "$dir" || exit 126; exec "$@" 2>"$err")",
                                cwd.string(), err_file.string(), "env"};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), command.begin(), command.end());
  const auto status = testing::wait_child_status(testing::start_child("/bin/sh", args), kBound);
  Outcome outcome;
  // Converts a normal exit to its code and a signal to 128 plus the signal number, so a SIGKILL
  // shows as 137, as a shell reports it.
  if (status) outcome.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  // Standard error is read even when no status came back, so a failing expectation can print it.
  outcome.err = read_file(err_file);
  return outcome;
}

// Whether `dir` is a mount point in this process's mount table (whose
// paths escape a blank as \040).
bool mounted(const std::string& dir) {
  // Escapes each blank as \040 to match how mountinfo writes paths; the fixture's image name has a
  // blank, and so do its mount points.
  std::string escaped;
  for (const char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    // Reads at most five whitespace-separated fields. The fifth field of a mountinfo line is the
    // mount point. If a line is shorter, `field` holds its last field, which is then compared.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == escaped) return true;
  }
  return false;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AppRun must be executable for the runtime to start it. "out" receives AppRun's records,
    // "tmp" serves as TMPDIR for mounts and copies, and "cwd" is the working directory that OWD is
    // checked against.
    write(dir_ / "app" / "AppRun", kAppRun, fs::perms(0755));
    write(dir_ / "app" / "data" / "hello.txt", "hello\n");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "cwd");
    make_appimage(dir_ / "app", appimage_);
  }
  void TearDown() override {
    // Kills the process left by the grandchild test so that it does not outlive the test. The
    // emptiness check then covers every test, including skipped ones.
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "a mount point or a copy was left in " << dir_ / "tmp";
  }
  // Runs the AppImage with `args` and `env` added to the fixture's own.
  Outcome run_appimage(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // The fixture's TMPDIR and RT_OUT follow the caller's variables on env's command line.
    env.insert(env.end(), {"TMPDIR=" + (dir_ / "tmp").string(), "RT_OUT=" + (dir_ / "out").string()});
    std::vector<std::string> command{appimage_.string()};
    command.insert(command.end(), args.begin(), args.end());
    // Standard error always goes to the same file, which each run overwrites.
    return run(command, dir_ / "cwd", env, dir_ / "err");
  }

  TempDir dir_{"runtime-test"};
  // A blank in its name: paths with one are passed on whole.
  const fs::path appimage_ = dir_ / "My App.AppImage";
  // Pid of the process that RT_MODE=grandchild leaves behind, or -1; TearDown kills it only when
  // it is positive.
  pid_t grandchild_ = -1;
};

// Why this process cannot mount through FUSE, found once: not root, no
// /dev/fuse, or a trial run of an image that does not mount.
std::optional<std::string> why_no_fuse() {
  // Computed once per test process by a static initializer. Non-root processes and hosts without
  // /dev/fuse are ruled out without a trial. Otherwise a minimal image, whose AppRun only exits
  // with 0, is built and run; any nonzero status becomes the reason, together with the runtime's
  // standard error.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "mounting needs root here (fusermount3 is not tried by the test)";
    if (!fs::exists("/dev/fuse")) return "there is no /dev/fuse";
    TempDir dir("runtime-trial");
    write(dir / "app" / "AppRun", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    make_appimage(dir / "app", dir / "trial.AppImage");
    const Outcome trial = run({(dir / "trial.AppImage").string()}, dir.path(), {}, dir / "err");
    if (trial.status != 0) return "a trial mount failed: " + trial.err;
    return std::nullopt;
  }();
  return why;
}

// The do/while(0) wrapper makes the macro act as a single statement; GTEST_SKIP returns from the
// test body that uses it.
#define SKIP_WITHOUT_FUSE()                                                    \
  do {                                                                         \
    if (auto why = why_no_fuse()) GTEST_SKIP() << "no FUSE mount: " << *why; \
  } while (0)

TEST_F(RuntimeTest, MountedAppRunSeesTheAppImageVariablesItsArgumentsAndItsFiles) {
  SKIP_WITHOUT_FUSE();
  // "--appimage-unknown" and "--" are not runtime options, so both must reach AppRun unchanged, in
  // order, next to an argument that contains a blank.
  const Outcome outcome = run_appimage({"one", "two words", "--appimage-unknown", "--"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto env = testing::read_key_values(dir_ / "out" / "env");
  EXPECT_EQ(env["APPIMAGE"], fs::canonical(appimage_).string());
  EXPECT_EQ(env["ARGV0"], appimage_.string());
  EXPECT_EQ(env["OWD"], fs::canonical(dir_ / "cwd").string());
  const std::string mount_prefix = (dir_ / "tmp" / ".mount_My App").string();
  EXPECT_TRUE(env["APPDIR"].starts_with(mount_prefix)) << env["APPDIR"];
  // The mount point is the prefix plus exactly six characters of random suffix.
  EXPECT_EQ(env["APPDIR"].size(), mount_prefix.size() + 6);
  EXPECT_EQ(read_file(dir_ / "out" / "args"), "one\ntwo words\n--appimage-unknown\n--\n");
  EXPECT_EQ(read_file(dir_ / "out" / "data"), "hello\n");
  // The image is mounted read-only, so AppRun's touch fails and the error names a read-only file
  // system.
  EXPECT_EQ(read_file(dir_ / "out" / "write"), "refused\n");
  EXPECT_NE(read_file(dir_ / "out" / "write-error").find("Read-only file system"), std::string::npos)
      << read_file(dir_ / "out" / "write-error");
  // By the time the runtime has exited, its mount point has been both unmounted and removed.
  EXPECT_FALSE(mounted(env["APPDIR"]));
  EXPECT_FALSE(fs::exists(env["APPDIR"]));
}

TEST_F(RuntimeTest, MountedAppRunsExitStatusIsTheAppImages) {
  SKIP_WITHOUT_FUSE();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
  };
  // AppRun's own exit code passes through unchanged, and a SIGKILL of AppRun becomes 128 + 9 =
  // 137.
  const Case cases[] = {
      {"success", {"RT_STATUS=0"}, 0},
      {"failure", {"RT_STATUS=3"}, 3},
      {"killed by SIGKILL", {"RT_MODE=killed"}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_appimage({}, c.env);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // AppRun rewrites out/env in each case, so this reads the mount point of the case just run.
    EXPECT_FALSE(mounted(testing::read_key_values(dir_ / "out" / "env")["APPDIR"]));
  }
}

TEST_F(RuntimeTest, TheMountGoesWhenAppRunEndsEvenWhileAProcessItLeftRuns) {
  SKIP_WITHOUT_FUSE();
  // AppRun waits for the grandchild's pid file before it exits with 5, so the leftover process
  // exists before the runtime unmounts.
  const Outcome outcome = run_appimage({}, {"RT_MODE=grandchild", "RT_STATUS=5"});
  EXPECT_EQ(outcome.status, 5) << outcome.err;
  // AppRun waited for it to start; it outlives AppRun in the old mount.
  grandchild_ = std::stoi(read_file(dir_ / "out" / "grandchild"));
  // Signal 0 only checks that the pid still exists; the test is meaningful only if that process
  // outlives AppRun.
  ASSERT_EQ(::kill(grandchild_, 0), 0) << "the process AppRun left has ended";
  const std::string appdir = testing::read_key_values(dir_ / "out" / "env")["APPDIR"];
  EXPECT_FALSE(mounted(appdir)) << appdir;
  EXPECT_FALSE(fs::exists(appdir));
  // Its working directory is the image's root no longer: the connection
  // went with the runtime.
  std::error_code ec;
  // Uses the error_code overload, so listing a working directory that can no longer be read sets
  // ec instead of throwing.
  fs::directory_iterator((fs::path("/proc") / std::to_string(grandchild_) / "cwd"), ec);
  EXPECT_TRUE(ec) << "the left process still reads the image";
}

TEST_F(RuntimeTest, SignalsToTheRuntimeGoToAppRunAndTheMountGoesAfter) {
  SKIP_WITHOUT_FUSE();
  struct Case {
    int signal;
    std::string seen;
    int status;
  };
  const Case cases[] = {{SIGTERM, "TERM\n", 7}, {SIGINT, "INT\n", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    // Removes the previous case's marker, so the wait below sees only this run's AppRun.
    fs::remove(dir_ / "out" / "ready");
    // Starts the AppImage through env rather than through run(), so the test holds the runtime's
    // own pid to signal.
    const pid_t runtime = testing::start_child(
        "/usr/bin/env", {"TMPDIR=" + (dir_ / "tmp").string(), "RT_OUT=" + (dir_ / "out").string(),
                         "RT_MODE=trapping", appimage_.string()});
    ASSERT_GT(runtime, 0);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // AppRun touches "ready" only after both traps are set, so the signal cannot arrive before
    // AppRun can catch it.
    while (!fs::exists(dir_ / "out" / "ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(dir_ / "out" / "ready")) << "AppRun did not start";
    ::kill(runtime, c.signal);
    const auto status = testing::wait_child_status(runtime, kBound);
    // The runtime must exit normally with AppRun's trap status (7 for TERM, 8 for INT) rather than
    // be killed by the signal itself.
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the runtime did not end by itself";
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(read_file(dir_ / "out" / "signal"), c.seen);
    const std::string appdir = testing::read_key_values(dir_ / "out" / "env")["APPDIR"];
    EXPECT_FALSE(mounted(appdir));
    EXPECT_FALSE(fs::exists(appdir));
  }
}

TEST_F(RuntimeTest, ExtractAndRunRunsFromAPrivateCopyRemovedAfter) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"option", {"--appimage-extract-and-run", "one"}, {}},
      {"variable", {"one"}, {"APPIMAGE_EXTRACT_AND_RUN=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    // A nonzero AppRun status checks that the extract-and-run path also passes the status through.
    env.push_back("RT_STATUS=3");
    const Outcome outcome = run_appimage(c.args, env);
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    auto vars = testing::read_key_values(dir_ / "out" / "env");
    EXPECT_EQ(vars["APPIMAGE"], fs::canonical(appimage_).string());
    EXPECT_EQ(vars["ARGV0"], appimage_.string());
    EXPECT_EQ(vars["OWD"], fs::canonical(dir_ / "cwd").string());
    EXPECT_TRUE(vars["APPDIR"].starts_with((dir_ / "tmp" / ".extract_My App").string())) << vars["APPDIR"];
    // Only "one" reaches AppRun; the --appimage-extract-and-run option itself is consumed.
    EXPECT_EQ(read_file(dir_ / "out" / "args"), "one\n");
    EXPECT_EQ(read_file(dir_ / "out" / "data"), "hello\n");
    EXPECT_FALSE(fs::exists(vars["APPDIR"]));
  }
}

// Hiding /dev/fuse takes a mount namespace of the test's own.
bool can_hide_dev_fuse() {
  // Requires root and a working "unshare --mount"; a private mount namespace keeps the test's
  // tmpfs over /dev from reaching the host.
  return ::geteuid() == 0 &&
         testing::wait_child(testing::start_child("/usr/bin/unshare",
                                                  {"--mount", "--propagation", "private", "true"}),
                             kBound) == 0;
}

TEST_F(RuntimeTest, WithoutFuseItSaysWhyAndHowToRunAnyway) {
  if (!can_hide_dev_fuse()) GTEST_SKIP() << "no mount namespace of our own to hide /dev/fuse in";
  // The image runs where /dev holds no fuse device, as in a container.
  const std::vector<std::string> hidden{
      "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && exec \"$@\"", "sh"};
  // In a private mount namespace, a tmpfs covers /dev and only /dev/null is recreated (character
  // device 1,3); the AppImage is then exec'd through "$@", with "sh" filling $0.
  std::vector<std::string> command = hidden;
  command.push_back(appimage_.string());
  const std::vector<std::string> env{"TMPDIR=" + (dir_ / "tmp").string(),
                                     "RT_OUT=" + (dir_ / "out").string()};
  const Outcome refused = run(command, dir_ / "cwd", env, dir_ / "err");
  EXPECT_EQ(refused.status, kExitCannotRun);
  // The whole of standard error must be the program's file name, a colon, and the shared message,
  // given the canonical path and the /dev/fuse cause.
  EXPECT_EQ(refused.err, "My App.AppImage: " +
                             fuse_unavailable_message(fs::canonical(appimage_).string(),
                                                      "there is no /dev/fuse (the fuse kernel module "
                                                      "is not loaded, or a container does not pass "
                                                      "it in)") +
                             "\n");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "env")) << "AppRun ran";

  std::vector<std::string> extracting = env;
  extracting.push_back("APPIMAGE_EXTRACT_AND_RUN=1");
  // With the same hidden /dev, APPIMAGE_EXTRACT_AND_RUN=1 runs AppRun successfully, because
  // extraction needs no FUSE device.
  const Outcome ran = run(command, dir_ / "cwd", extracting, dir_ / "err");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(dir_ / "out" / "data"), "hello\n");
}

TEST(FuseMissing, EachMissingPieceIsNamed) {
  TempDir dir;
  write(dir / "not-a-device", "");
  fs::create_directories(dir / "empty");
  struct Case {
    FuseSetup setup;
    std::optional<std::string> why;
  };
  // The cases are, in order: a path that does not exist; a regular file, which is named as not a
  // device; /dev/null with an empty folder and false, where fusermount3 is named as missing; and
  // /dev/null with no folders and true, where no reason is given.
  const Case cases[] = {
      {{(dir / "none").string(), {}, true},
       "there is no " + (dir / "none").string() +
           " (the fuse kernel module is not loaded, or a container does not pass it in)"},
      {{(dir / "not-a-device").string(), {}, true}, (dir / "not-a-device").string() + " is not a device"},
      {{"/dev/null", {(dir / "empty").string()}, false},
       "fusermount3 is missing (Debian and Ubuntu: the package fuse3)"},
      {{"/dev/null", {}, true}, std::nullopt},
  };
  // PATH is pointed at the empty folder for the cases and restored afterwards; EXPECT failures do
  // not return early, so the restore always runs.
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup.device);
    EXPECT_EQ(fuse_missing(c.setup), c.why);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(RuntimeArgs, ItsOwnOptionsAreTakenAndEveryOtherArgumentPassedOn) {
  using Action = RuntimeArgs::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool extract_and_run;
    std::optional<std::string> pattern;
    std::vector<std::string> app_args;
  };
  // The cases check these rules. Arguments around --appimage-extract-and-run stay for AppRun. A
  // runtime option after --appimage-extract is not taken as its pattern. The first action named
  // wins, for example Offset over Help. Arguments other than runtime options still reach AppRun
  // under Help. Unknown "--appimage-" words pass through unchanged.
  const Case cases[] = {
      {{}, Action::Run, false, std::nullopt, {}},
      {{"a", "--appimage-extract-and-run", "b"}, Action::Run, true, std::nullopt, {"a", "b"}},
      {{"--appimage-extract"}, Action::Extract, false, std::nullopt, {}},
      {{"--appimage-extract", "usr/*"}, Action::Extract, false, "usr/*", {}},
      {{"--appimage-extract", "--appimage-offset"}, Action::Extract, false, std::nullopt, {}},
      {{"--appimage-offset", "--appimage-help"}, Action::Offset, false, std::nullopt, {}},
      {{"--appimage-version"}, Action::Version, false, std::nullopt, {}},
      {{"--appimage-help", "x"}, Action::Help, false, std::nullopt, {"x"}},
      {{"--appimage-other", "-v", "--", "--appimage-"}, Action::Run, false, std::nullopt,
       {"--appimage-other", "-v", "--", "--appimage-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RuntimeArgs parsed = parse_runtime_args(c.args);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.extract_and_run, c.extract_and_run);
    EXPECT_EQ(parsed.pattern, c.pattern);
    EXPECT_EQ(parsed.app_args, c.app_args);
  }
}

TEST_F(RuntimeTest, InformationOptionsPrintAndRunNothing) {
  // The expected offset is found independently from the AppImage file, and the runtime must print
  // the same number.
  auto offset = squashfs_offset(appimage_);
  ASSERT_TRUE(offset) << offset.error();
  struct Case {
    std::string option;
    std::string out;
  };
  const Case cases[] = {
      {"--appimage-offset", std::to_string(*offset) + "\n"},
      {"--appimage-version", std::string("quaystep-runtime ") + LUMIVALE_PROJECT_VERSION + "\n"},
      {"--appimage-help", help_text("My App.AppImage")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // The script takes the AppImage as $0, the option as $1 and the output file as $2, so standard
    // output can be captured; the help text names the program by its file name.
    const Outcome outcome = run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", appimage_.string(),
                                 c.option, (dir_ / "stdout").string()},
                                dir_ / "cwd", {}, dir_ / "err");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir_ / "stdout"), c.out);
  }
  EXPECT_NE(help_text("x").find("--appimage-extract-and-run"), std::string::npos);
  // None of the information options may start AppRun.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "env")) << "AppRun ran";
}

TEST_F(RuntimeTest, ExtractPutsTheImageOrTheMatchingPathsIntoSquashfsRoot) {
  // Adds a set-user-ID script and a relative link, then rebuilds the image so that it contains
  // them.
  write(dir_ / "app" / "usr" / "bin" / "tool", "#!/bin/sh\n", fs::perms(04755));
  fs::create_symlink("../data/hello.txt", dir_ / "app" / "usr" / "hello");
  make_appimage(dir_ / "app", appimage_);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"--appimage-extract"}, {"AppRun", "data/hello.txt", "usr/bin/tool", "usr/hello"}, {}},
      {{"--appimage-extract", "data/*"}, {"data/hello.txt"}, {"AppRun", "usr"}},
      {{"--appimage-extract", "usr/bin/tool"}, {"usr/bin/tool"}, {"AppRun", "data", "usr/hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Clears the previous case's extraction, so "absent" entries prove that the pattern left them
    // out.
    fs::remove_all(dir_ / "cwd" / "squashfs-root");
    std::vector<std::string> command{appimage_.string()};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run(command, dir_ / "cwd", {}, dir_ / "err");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const fs::path root = dir_ / "cwd" / "squashfs-root";
    for (const std::string& path : c.present) {
      // symlink_status checks the entry itself, so the link "usr/hello" counts even when its
      // target was not extracted.
      EXPECT_TRUE(fs::exists(fs::symlink_status(root / path))) << path;
    }
    for (const std::string& path : c.absent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / path))) << path;
    }
  }
  // The full extraction's files, links and modes; no set-user-ID bit.
  fs::remove_all(dir_ / "cwd" / "squashfs-root");
  ASSERT_EQ(run({appimage_.string(), "--appimage-extract"}, dir_ / "cwd", {}, dir_ / "err").status, 0);
  const fs::path root = dir_ / "cwd" / "squashfs-root";
  EXPECT_EQ(read_file(root / "AppRun"), kAppRun);
  EXPECT_EQ(fs::status(root / "AppRun").permissions(), fs::perms(0755));
  // The tool was packed as 04755 and must come out as 0755, without the set-user-ID bit.
  EXPECT_EQ(fs::status(root / "usr" / "bin" / "tool").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(root / "usr" / "hello"), "../data/hello.txt");
}

TEST_F(RuntimeTest, HostileImagesPutNothingOutsideTheTarget) {
  // Links out of the tree are made as links, and a link planted where the
  // image has a folder is replaced, not followed.
  fs::create_directories(dir_ / "outside");
  fs::create_symlink("../../../outside", dir_ / "app" / "up");
  fs::create_symlink((dir_ / "outside").string(), dir_ / "app" / "absolute");
  make_appimage(dir_ / "app", appimage_);
  const fs::path root = dir_ / "cwd" / "squashfs-root";
  fs::create_directories(root);
  // Plants "data" in the target as a link to "outside" before extracting; the image's "data"
  // folder must replace the link rather than write through it.
  fs::create_symlink(dir_ / "outside", root / "data");
  ASSERT_EQ(run({appimage_.string(), "--appimage-extract"}, dir_ / "cwd", {}, dir_ / "err").status, 0)
      << read_file(dir_ / "err");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "data")));
  EXPECT_EQ(read_file(root / "data" / "hello.txt"), "hello\n");
  // A link that points out of the tree is recreated with its target text unchanged.
  EXPECT_EQ(fs::read_symlink(root / "up"), "../../../outside");

  // Names no mksquashfs writes, patched into the image's (uncompressed)
  // directory table: each is refused before anything is made of it.
  const std::string planted = "evil-name-012345678";
  write(dir_ / "hostile" / "data" / "sub" / planted, "x\n");
  make_image(dir_ / "hostile", dir_ / "hostile.squashfs", {"-noI"});
  const std::string image = read_file(dir_ / "hostile.squashfs");
  // The planted name's first and last positions must agree, so the patch below changes the only
  // copy.
  ASSERT_EQ(image.find(planted), image.rfind(planted));
  for (const std::string name : {"../../../escape-ABC", "x/../../../escapeBB"}) {
    SCOPED_TRACE(name);
    // Keeping the length keeps every byte offset in the directory table valid. Both names are 19
    // characters, the same as the planted one.
    ASSERT_EQ(name.size(), planted.size());
    std::string patched = image;
    patched.replace(patched.find(planted), name.size(), name);
    const fs::path hostile = dir_ / "hostile.AppImage";
    write(hostile, runtime_bytes() + patched, fs::perms(0755));
    // A fresh folder serves as the working directory for each case. From data/sub,
    // "../../../escape-ABC" would resolve to x/escape-ABC, which is inside dir_, so the recursive
    // search below would find it.
    fs::remove_all(dir_ / "x");
    fs::create_directories(dir_ / "x");
    const Outcome outcome = run({hostile.string(), "--appimage-extract"}, dir_ / "x", {}, dir_ / "err");
    // Extraction must fail with 1, and the error must say the entry is not a file name.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("which is not a file name"), std::string::npos) << outcome.err;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("escape")) << entry.path();
    }
  }

  // An image cut short is refused, whichever way it is started.
  const fs::path cut = dir_ / "cut.AppImage";
  // Keeps only the first 200 bytes of the image after the runtime.
  write(cut, runtime_bytes() + image.substr(0, 200), fs::perms(0755));
  const Outcome extracted = run({cut.string(), "--appimage-extract"}, dir_ / "x", {}, dir_ / "err");
  EXPECT_EQ(extracted.status, 1);
  EXPECT_NE(extracted.err.find("cannot read the squashfs image"), std::string::npos) << extracted.err;
  const Outcome ran = run({cut.string()}, dir_ / "x", {"APPIMAGE_EXTRACT_AND_RUN=1"}, dir_ / "err");
  // The same truncated image started with extract-and-run gives 127 and the same read error, since
  // AppRun could not be started.
  EXPECT_EQ(ran.status, kExitCannotRun);
  EXPECT_NE(ran.err.find("cannot read the squashfs image"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace quaystep::runtime
