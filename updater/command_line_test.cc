// The two command lines: what the engine sends is read exactly, and every
// malformed line is refused with a reason before anything is done.
#include "updater/command_line.h"

#include <gtest/gtest.h>

namespace quaystep::updater {
namespace {

using Args = std::vector<std::string>;

// Reads a line shaped like the engine's, with every option and both flags, and checks each
// resulting field.
TEST(ApplyCommandLine, ReadsWhatTheEngineSends) {
  // The words after "--" include a second --root and an empty value. Either would be refused if it
  // were read as an option.
  const Args line = {"--package", "/p/App-1.2.0-full.nupkg", "--waitPid", "4242", "--silent",
                     "--norestart", "--root", "/opt/App.AppImage", "--packageDir", "/p",
                     "--id", "App", "--", "x", "y z", "--root", ""};
  std::expected<ApplyOptions, Failure> read = read_apply_options(line);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->package, "/p/App-1.2.0-full.nupkg");
  EXPECT_EQ(read->wait_pid, 4242);
  EXPECT_TRUE(read->silent);
  EXPECT_FALSE(read->restart);
  EXPECT_EQ(read->root, "/opt/App.AppImage");
  EXPECT_EQ(read->package_dir, "/p");
  EXPECT_EQ(read->id, "App");
  // After the separator nothing is read as an option.
  EXPECT_EQ(read->restart_args, (Args{"x", "y z", "--root", ""}));

  // Options come in another order, with no flags and no separator: silent stays false, restart
  // stays true and restart_args stays empty.
  std::expected<ApplyOptions, Failure> plain = read_apply_options(
      {"--id", "x", "--waitPid", "1", "--package", "p", "--packageDir", "d", "--root", "r"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->silent);
  EXPECT_TRUE(plain->restart);
  EXPECT_TRUE(plain->restart_args.empty());
}

TEST(ApplyCommandLine, RefusesMalformedLines) {
  // A complete, valid line. Most cases below differ from it in one respect only, so their refusal
  // can come only from that change.
  const Args full = {"--package", "p", "--waitPid", "7", "--root", "r", "--packageDir", "d", "--id", "App"};
  struct Case {
    const char* name;
    Args args;
    const char* reason;
  };
  // Each reason is a substring of the expected message, so the wording may grow around it.
  const Case cases[] = {
      {"no options", {}, "apply needs"},
      {"value missing at the end", {"--package", "p", "--waitPid", "7", "--root", "r", "--id", "App", "--packageDir"}, "--packageDir needs a value"},
      {"option twice", {"--package", "p", "--package", "q", "--waitPid", "7", "--root", "r", "--packageDir", "d", "--id", "App"}, "--package given twice"},
      {"unknown option", {"--package", "p", "--waitPid", "7", "--root", "r", "--packageDir", "d", "--id", "App", "--force"}, "unknown apply option \"--force\""},
      {"process id not a number", {"--package", "p", "--waitPid", "12x", "--root", "r", "--packageDir", "d", "--id", "App"}, "--waitPid needs a process id"},
      {"process id zero", {"--package", "p", "--waitPid", "0", "--root", "r", "--packageDir", "d", "--id", "App"}, "--waitPid needs a process id"},
      {"process id negative", {"--package", "p", "--waitPid", "-1", "--root", "r", "--packageDir", "d", "--id", "App"}, "--waitPid needs a process id"},
      {"process id too large", {"--package", "p", "--waitPid", "99999999999", "--root", "r", "--packageDir", "d", "--id", "App"}, "--waitPid needs a process id"},
      {"empty root", {"--package", "p", "--waitPid", "7", "--root", "", "--packageDir", "d", "--id", "App"}, "non-empty paths"},
      {"root only after the separator", {"--package", "p", "--waitPid", "7", "--packageDir", "d", "--id", "App", "--", "--root", "r"}, "apply needs"},
      // The id is what keeps another application's package out: never optional.
      {"no id", {"--package", "p", "--waitPid", "7", "--root", "r", "--packageDir", "d"}, "--packageDir and --id"},
      {"empty id", {"--package", "p", "--waitPid", "7", "--root", "r", "--packageDir", "d", "--id", ""}, "non-empty --id"},
      {"id twice", {"--package", "p", "--waitPid", "7", "--root", "r", "--packageDir", "d", "--id", "A", "--id", "B"}, "--id given twice"},
  };
  // Confirms the baseline is accepted before the altered lines are tried.
  ASSERT_TRUE(read_apply_options(full));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<ApplyOptions, Failure> read = read_apply_options(c.args);
    ASSERT_FALSE(read);
    // Every refusal, whatever its cause, must be a CommandLine failure.
    EXPECT_EQ(read.error().kind, FailureKind::CommandLine);
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
  }
}

// Repeated --delta values must keep their command-line order.
TEST(PatchCommandLine, KeepsTheDeltasInOrderAndRefusesMalformedLines) {
  std::expected<PatchOptions, Failure> read =
      read_patch_options({"--old", "base", "--output", "out", "--delta", "d1", "--delta", "d2"});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->old_package, "base");
  EXPECT_EQ(read->output, "out");
  EXPECT_EQ(read->deltas, (std::vector<std::filesystem::path>{"d1", "d2"}));

  // In turn: no --output, --delta without a value, --old twice, and --root, which patch does not
  // accept.
  const Args bad[] = {
      {"--old", "base"},
      {"--old", "base", "--output", "out", "--delta"},
      {"--old", "base", "--old", "b", "--output", "out"},
      {"--old", "base", "--output", "out", "--root", "r"},
  };
  // Only the refusal is checked here, not its message.
  for (const Args& args : bad) EXPECT_FALSE(read_patch_options(args));
}

}  // namespace
}  // namespace quaystep::updater
