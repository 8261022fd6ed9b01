#include "tools/quaystep/cli.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "tools/quaystep/feed_json.h"
#include "tools/quaystep/progress_bar.h"
#include "format/feed.h"

namespace quaystep::tool {
namespace {

const OptionSpec kSpec{{"--id", "--port"}, {"--allow-downgrade"}};

TEST(ToolArgs, ReadsValuesFlagsAndPositionals) {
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
  auto parsed = parse_args({"--key", "a", "--id", "x", "--key=b", "--key", "a"}, spec);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->values_of("--key"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(parsed->value("--key"), "a");
  EXPECT_EQ(parsed->values_of("--id"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(parsed->values_of("--other").empty());
  auto twice = parse_args({"--id", "x", "--id", "y"}, spec);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "option --id given twice");
}

TEST(ToolArgs, SafeNamesAreSingleVisibleComponents) {
  for (const char* ok : {"App", "my-app_2", "1.2.3-beta.1+build.5", "stable"}) {
    EXPECT_TRUE(is_safe_name(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "x\n", "é"}) {
    EXPECT_FALSE(is_safe_name(bad)) << bad;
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
  a.Size = 18446744073709551615ull;
  a.NotesMarkdown = "quote \" backslash \\ tab \t line\nbell \x07 unicode \xC3\xA9";
  a.NotesHtml = "<p>x</p>";
  feed.Assets.push_back(a);
  a.Type = "Delta";
  a.Size = 0;
  feed.Assets.push_back(a);
  for (const QuaystepAssetFeed& f : {QuaystepAssetFeed{}, feed}) {
    Result<QuaystepAssetFeed> back = read_feed(feed_to_json(f));
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << feed_to_json(f);
    EXPECT_EQ(*back, f);
  }
  EXPECT_EQ(feed_file_name("beta"), "releases.beta.json");
}

TEST(ProgressBarTest, RendersClampedPercentages) {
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

  termios raw{};
  ::cfmakeraw(&raw);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  std::FILE* terminal = ::fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  exercise(terminal);
  std::fclose(terminal);
  std::string drawn;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, n);
  ::close(master);
  const std::string full = "\r" + ProgressBar::render("x", 200, 200);
  EXPECT_EQ(drawn, "\r" + ProgressBar::render("x", 1, 200) + "\r" + ProgressBar::render("x", 2, 200) +
                       full + full + "\n");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  exercise(file);
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace quaystep::tool
