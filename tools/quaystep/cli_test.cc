/*
 * Tests the shared command-line layer: option parsing, the positional and required-option checks,
 * and the exit status and help rule of each error kind. It also tests dispatch through
 * run_quaystep, with stdout and stderr captured around a fake command whose outcome each case
 * sets. Further tests check the real tool's usage text, the feed JSON round trip through
 * read_feed, and ProgressBar. The progress tests cover bar rendering and that the bar is drawn on
 * a pseudo-terminal but never into a plain file.
 */
#include "tools/quaystep/cli.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "format/feed.h"
#include "testing/tool_test_util.h"
#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/progress_bar.h"

namespace quaystep::tool {
namespace {

// --id and --port take values and --allow-downgrade is a flag. Nothing is repeated, so any second
// --id fails.
const OptionSpec kSpec{{"--id", "--port"}, {"--allow-downgrade"}};

TEST(ToolArgs, ReadsValuesFlagsAndPositionals) {
  // "dir" is positional, "--id" consumes "App", "--port=0" carries its value inline, and "--"
  // makes "--x" positional.
  auto parsed = parse_args({"dir", "--id", "App", "--port=0", "--allow-downgrade", "--", "--x"},
                           kSpec);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->positional, (std::vector<std::string>{"dir", "--x"}));
  EXPECT_EQ(parsed->value("--id"), "App");
  EXPECT_EQ(parsed->value("--port"), "0");
  EXPECT_TRUE(parsed->flag("--allow-downgrade"));
  EXPECT_FALSE(parsed->help);
  EXPECT_TRUE(parse_args({"-h"}, kSpec)->help);
}

TEST(ToolArgs, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case fails at a different check of parse_args.
  const Case cases[] = {
      {{"--name", "x"}, "unknown option --name"},
      {{"--id"}, "option --id needs a value"},
      {{"--id", "a", "--id=b"}, "option --id given twice"},
      {{"--allow-downgrade=yes"}, "option --allow-downgrade takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse_args(c.args, kSpec);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ToolArgs, RepeatedOptionsKeepEveryValueInOrder) {
  const OptionSpec spec{{"--key", "--id"}, {}, {"--key"}};
  // --key is repeated, so its duplicate "a" is kept and `lists` gets a, b, a, while value() gives
  // the first, "a".
  auto parsed = parse_args({"--key", "a", "--id", "x", "--key=b", "--key", "a"}, spec);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->values_of("--key"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(parsed->value("--key"), "a");
  EXPECT_EQ(parsed->values_of("--id"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(parsed->values_of("--other").empty());
  // --id is not in `repeated` here, so its second occurrence fails.
  auto twice = parse_args({"--id", "x", "--id", "y"}, spec);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "option --id given twice");
}

TEST(ToolArgs, SafeNamesAreSingleVisibleComponents) {
  for (const char* ok : {"App", "my-app_2", "1.2.3-beta.1+build.5", "stable"}) {
    EXPECT_TRUE(is_safe_name(ok)) << ok;
  }
  // "." and ".." fail on the leading dot. "a b", "x\n" and the non-ASCII bytes fail the character
  // check.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "x\n", "é"}) {
    EXPECT_FALSE(is_safe_name(bad)) << bad;
  }
}

TEST(ToolArgs, PositionalCountAndRequiredOptionsAreUsageErrors) {
  // Leaves exactly one positional, "dir", and --id set, but --port unset.
  auto parsed = parse_args({"dir", "--id", "App"}, kSpec);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(expect_positional(*parsed, 1, "expected one folder"));
  EXPECT_TRUE(require_options(*parsed, {"--id"}));
  struct Case {
    std::expected<void, ToolError> result;
    std::string message;
  };
  const Case cases[] = {
      {expect_positional(*parsed, 0, "unexpected argument"), "unexpected argument"},
      {expect_positional(*parsed, 2, "expected two folders"), "expected two folders"},
      {require_options(*parsed, {"--id", "--port", "--other"}), "--port is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind, ErrorKind::usage);
    EXPECT_EQ(c.result.error().message, c.message);
  }
}

// Scripts tell a bad command line (2) from failed work (1) by the status.
TEST(ToolErrors, EachKindHasOneExitStatus) {
  // The rows repeat kErrorKinds in cli.cc, so a change to that table must show up here.
  struct Case {
    ErrorKind kind;
    int status;
    bool help;
  };
  const Case cases[] = {
      {ErrorKind::usage, kExitUsage, true},     {ErrorKind::bad_argument, kExitUsage, false},
      {ErrorKind::input, kExitFailure, false},  {ErrorKind::refused, kExitFailure, false},
      {ErrorKind::failed, kExitFailure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(exit_status(c.kind), c.status);
    EXPECT_EQ(shows_help(c.kind), c.help);
  }
}

// A command whose outcome the test sets; it records the arguments it ran with.
struct FakeOutcome {
  // The members are static because Command::run is a plain function pointer, which cannot capture
  // test state.
  static inline std::expected<int, ToolError> next = kExitOk;
  static inline std::vector<std::string> positional;
};

std::expected<int, ToolError> run_fake(const ParsedArgs& args) {
  FakeOutcome::positional = args.positional;
  return FakeOutcome::next;
}

// kFake uses kSpec, so "--bogus" is unknown. kLongerName's name is wider than the eight-character
// column.
const Command kFake{"fake", "do nothing much", "usage: quaystep fake [--id ID]\n", kSpec, run_fake};
const Command kLongerName{"longername", "a name wider than the column", "usage: longername\n",
                          {}, run_fake};
const Command* const kFakeCommands[] = {&kFake, &kLongerName};

TEST(ToolCommands, UsageTextListsEveryCommandWithItsSummary) {
  // "fake" is padded to eight characters plus a separator, while "longername" gets one space only.
  EXPECT_EQ(usage_text(kFakeCommands),
            "usage: quaystep COMMAND [OPTIONS]\n"
            "\n"
            "Commands:\n"
            "  fake     do nothing much\n"
            "  longername a name wider than the column\n"
            "\n"
            "\"quaystep COMMAND --help\" describes each command; \"quaystep --version\"\n"
            "prints the version.\n");
}

TEST(ToolCommands, PrintsFailuresByKindAndGivesTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    std::expected<int, ToolError> outcome;
    int status;
    std::string out, err;
  };
  const std::string help = kFake.help;
  // With "--help" the run function is not called, so the status is kExitOk whatever the outcome. A
  // bad_argument error exits with kExitUsage but prints no help. With no arguments the usage goes
  // to stderr.
  const Case cases[] = {
      {{"fake", "a"}, kExitWarnings, kExitWarnings, "", ""},
      {{"fake", "--help"}, kExitFailure, kExitOk, help, ""},
      {{"fake", "--bogus"}, kExitOk, kExitUsage, "",
       "quaystep fake: unknown option --bogus\n" + help},
      {{"fake"}, std::unexpected(ToolError{ErrorKind::usage, "expected one"}), kExitUsage, "",
       "quaystep fake: expected one\n" + help},
      {{"fake"}, std::unexpected(ToolError{ErrorKind::bad_argument, "invalid id"}), kExitUsage, "",
       "quaystep fake: invalid id\n"},
      {{"fake"}, std::unexpected(ToolError{ErrorKind::failed, "cannot"}), kExitFailure, "",
       "quaystep fake: cannot\n"},
      {{"other"}, kExitOk, kExitUsage, "",
       "quaystep: unknown command other\n" + usage_text(kFakeCommands)},
      {{}, kExitOk, kExitUsage, "", usage_text(kFakeCommands)},
      {{"-h"}, kExitOk, kExitOk, usage_text(kFakeCommands), ""},
      {{"--version"}, kExitOk, kExitOk, "quaystep 9.8.7\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.err);
    // Set before each run, because run_fake returns whatever `next` holds at that moment.
    FakeOutcome::next = c.outcome;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_quaystep(kFakeCommands, c.args, "9.8.7");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  FakeOutcome::next = kExitOk;
  // The command name is dropped and "--" ends the options, so the fake sees "x" and "--y" as
  // positional.
  EXPECT_EQ(run_quaystep(kFakeCommands, {"longername", "x", "--", "--y"}, "1"), kExitOk);
  EXPECT_EQ(FakeOutcome::positional, (std::vector<std::string>{"x", "--y"}));
}

// The tool's own table, as its users and the docs see it.
TEST(ToolCommands, TheToolListsItsCommandsInTheirOrder) {
  // The expected text fixes the order and the summaries of the real command table.
  auto [status, out] = test::run_tool("--help");
  EXPECT_EQ(status, kExitOk);
  EXPECT_EQ(out,
            "usage: quaystep COMMAND [OPTIONS]\n"
            "\n"
            "Commands:\n"
            "  pack     make a release (full package, delta, feed) from an app folder\n"
            "  serve    serve a releases folder on 127.0.0.1\n"
            "  check    run the update check against a server for an install tree\n"
            "  inspect  show a package's manifest or a feed's assets, with warnings\n"
            "  verify   check every package of a releases folder against its feeds\n"
            "  manifest write the installed manifest (usr/bin/sq.version) of a first release\n"
            "  appimage make an AppImage of an AppDir (our runtime and a squashfs image)\n"
            "  keygen   make a key pair for signing release feeds\n"
            "  sign     sign a channel's feed again (new expiry and serial)\n"
            "  rollout  stage a release to a share of installs, pause or resume it\n"
            "  pull     withdraw a release: never offered, installs on it go back\n"
            "  prune    drop old releases from a feed and delete their files\n"
            "\n"
            "\"quaystep COMMAND --help\" describes each command; \"quaystep --version\"\n"
            "prints the version.\n");
  for (const char* command : {"pack", "serve", "check", "inspect", "verify", "manifest", "keygen",
                              "sign", "rollout", "pull", "prune"}) {
    auto [help_status, help] = test::run_tool(std::string(command) + " --help");
    EXPECT_EQ(help_status, kExitOk) << command;
    // Each listed command must answer "--help" with kExitOk and a help text beginning "usage:
    // quaystep NAME ".
    EXPECT_TRUE(help.starts_with("usage: quaystep " + std::string(command) + " ")) << help;
  }
}

TEST(FeedJson, WritesWhatTheEngineReadsBack) {
  QuaystepAssetFeed feed;
  QuaystepAsset a;
  a.PackageId = "App";
  a.Version = "1.2.3-beta.1+b";
  a.Type = "Full";
  a.FileName = "App-1.2.3-full.nupkg";
  a.SHA1 = "AB";
  a.SHA256 = "CD";
  // The largest unsigned 64-bit value, with 0 in the second asset, covers both ends of Size.
  a.Size = 18446744073709551615ull;
  // The notes mix quotes, backslashes, control characters and non-ASCII bytes, which a JSON writer
  // must escape or pass through.
  a.NotesMarkdown = "quote \" backslash \\ tab \t line\nbell \x07 unicode \xC3\xA9";
  a.NotesHtml = "<p>x</p>";
  feed.Assets.push_back(a);
  a.Type = "Delta";
  a.Size = 0;
  feed.Assets.push_back(a);
  // Both an empty feed and the two-asset feed must read back equal to what was written.
  for (const QuaystepAssetFeed& f : {QuaystepAssetFeed{}, feed}) {
    Result<QuaystepAssetFeed> back = read_feed(feed_to_json(f));
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << feed_to_json(f);
    EXPECT_EQ(*back, f);
  }
  EXPECT_EQ(feed_file_name("beta"), "releases.beta.json");
}

TEST(ProgressBarTest, RendersClampedPercentages) {
  // The expected strings show the fill scaling with the figure out of the total, 15 of 10 clamping
  // to 100%, and a zero total counting as complete.
  EXPECT_EQ(ProgressBar::render("x", 0, 10, 10), "x [          ]   0%");
  EXPECT_EQ(ProgressBar::render("x", 5, 10, 10), "x [#####     ]  50%");
  EXPECT_EQ(ProgressBar::render("x", 15, 10, 10), "x [##########] 100%");
  EXPECT_EQ(ProgressBar::render("x", 0, 0, 4), "x [####] 100%");
}

// On a terminal the bar is redrawn in place when its figure moves, and its
// line ended once; anywhere else (a file, a pipe) nothing is written.
TEST(ProgressBarTest, DrawsOnATerminalOnly) {
  auto exercise = [](std::FILE* out) {
    ProgressBar bar("x", 200, out);
    bar.advance(1);  // 0%
    bar.advance(1);  // 1%
    bar.advance(0);  // still 1%: not drawn again
    bar.set(200);
  };  // finishing draws 100% and ends the line

  // Raw mode turns off output processing, so each "\n" reaches the master unchanged, not as
  // "\r\n".
  termios raw{};
  ::cfmakeraw(&raw);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  exercise(terminal);
  // Closing the slave makes reads on the master stop returning data, which ends the loop below.
  std::fclose(terminal);
  std::string drawn;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, n);
  ::close(master);
  const std::string full = "\r" + ProgressBar::render("x", 200, 200);
  // Each draw starts with "\r". The two full bars come from set(200) and from finishing, and the
  // repeated 1% is absent.
  EXPECT_EQ(drawn, "\r" + ProgressBar::render("x", 1, 200) + "\r" + ProgressBar::render("x", 2, 200) +
                       full + full + "\n");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  exercise(file);
  // A position of 0 shows that nothing at all was written to the non-terminal file.
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace quaystep::tool
