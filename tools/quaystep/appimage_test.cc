/*
 * Runs the quaystep tool's appimage command on AppDirs built in a temporary folder, then checks
 * the files it writes and the messages it prints. Before each test the fixture builds one valid
 * AppDir: a manifest written by write_sq_version, an executable script under usr/bin, and an
 * AppRun symlink to that script. Each test calls run_tool, which gives the exit status and the
 * tool's output. It then inspects the image with elf_file_end, squashfs_offset and
 * read_appimage_contents. The first test checks that the image is reproducible and is laid out as
 * the runtime followed by the squashfs part. The second feeds bad command lines and folders, and
 * checks that no output or hidden file is left behind.
 */
#include "tools/quaystep/appimage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "format/appimage_layout.h"
#include "tools/quaystep/appimage_contents.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_text;

class AppImageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes the manifest that the command requires at usr/bin/sq.version, with id App, version
    // 1.2.3 and channel stable. The first test reads the id back out of the image.
    test::write_sq_version(dir_ / "app", "App", "1.2.3", "stable");
    write_text(dir_ / "app" / "usr" / "bin" / "app", "#!/bin/sh\nexit 0\n");
    // The program gets mode 0755. AppRun points to it with a relative target, so the link resolves
    // inside the AppDir wherever the tree is placed.
    fs::permissions(dir_ / "app" / "usr" / "bin" / "app", fs::perms(0755));
    fs::create_symlink("usr/bin/app", dir_ / "app" / "AppRun");
  }
  // Gives the absolute path of an entry in the temporary folder as a string, for building command
  // lines and expected messages.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

// Builds the image twice from the same AppDir, with a changed modification time in between. The
// two results must match byte for byte, and the first must split cleanly into the runtime and the
// filesystem image.
TEST_F(AppImageCommandTest, TheSameAppDirGivesTheSameAppImage) {
  const auto [status, output] = run_tool("appimage " + path("app") + " " + path("one.AppImage"));
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("wrote " + path("one.AppImage")), std::string::npos) << output;
  // Another moment, another file: only the AppDir decides the bytes.
  fs::last_write_time(dir_ / "app" / "usr" / "bin" / "app", fs::file_time_type::clock::now());
  ASSERT_EQ(run_tool("appimage " + path("app") + " " + path("two.AppImage")).first, 0);
  EXPECT_EQ(read_file(dir_ / "one.AppImage"), read_file(dir_ / "two.AppImage"));

  // The runtime the tool found beside itself.
  const fs::path runtime = fs::path(QUAYSTEP_TOOL_PATH).parent_path() / "quaystep-runtime";
  // elf_file_end gives the offset where the runtime's ELF data ends. The squashfs part must start
  // exactly there, and every byte before it must equal the runtime file.
  auto runtime_end = elf_file_end(runtime);
  ASSERT_TRUE(runtime_end) << runtime_end.error();
  EXPECT_EQ(squashfs_offset(dir_ / "one.AppImage"), *runtime_end);
  EXPECT_EQ(read_file(dir_ / "one.AppImage").substr(0, *runtime_end), read_file(runtime));
  struct stat st;
  ASSERT_EQ(::stat(path("one.AppImage").c_str(), &st), 0);
  // The 07777 mask keeps only the permission bits and drops the file type, so the image must come
  // out with mode 0755, like the program inside it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Reading the manifest back out of the image shows that the squashfs part holds the AppDir's
  // usr/bin/sq.version.
  auto contents = read_appimage_contents(dir_ / "one.AppImage");
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(contents->manifest.id, "App");
}

TEST_F(AppImageCommandTest, RefusesWhatIsNoAppDirAndWritesNothing) {
  // Builds the broken inputs: an empty folder; a folder with AppRun but no manifest; a folder with
  // a manifest but no AppRun; and a script that is not an ELF program.
  fs::create_directories(dir_ / "bare");
  fs::create_directories(dir_ / "no-manifest");
  fs::create_symlink("usr/bin/app", dir_ / "no-manifest" / "AppRun");
  fs::create_directories(dir_ / "no-apprun" / "usr" / "bin");
  fs::copy_file(dir_ / "app" / "usr" / "bin" / "sq.version",
                dir_ / "no-apprun" / "usr" / "bin" / "sq.version");
  write_text(dir_ / "script", "#!/bin/sh\n");
  // Each case holds the arguments after "appimage", the expected exit status and the start of the
  // expected output. Status 2 means a command-line fault and status 1 means a bad input.
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  // The leading space lets this be appended directly after the APPDIR argument.
  const std::string out = " " + path("out.AppImage");
  const Case cases[] = {
      {"", 2, "quaystep appimage: expected APPDIR and OUT\nusage: quaystep appimage"},
      {path("app"), 2, "quaystep appimage: expected APPDIR and OUT\n"},
      {"--bogus " + path("app") + out, 2, "quaystep appimage: unknown option --bogus\n"},
      {path("missing") + out, 1, "quaystep appimage: " + path("missing") + " is not a folder\n"},
      {path("bare") + out, 1, "quaystep appimage: " + path("bare") + " has no AppRun"},
      {path("no-apprun") + out, 1, "quaystep appimage: " + path("no-apprun") + " has no AppRun"},
      {path("no-manifest") + out, 1,
       "quaystep appimage: " + path("no-manifest") + " has no usr/bin/sq.version"},
      {"--runtime " + path("nothing") + " " + path("app") + out, 1,
       "quaystep appimage: no runtime " + path("nothing")},
      {"--runtime " + path("script") + " " + path("app") + out, 1,
       "quaystep appimage: the runtime " + path("script") + " is not an ELF program"},
      {path("app") + " " + path("no-folder/out.AppImage"), 1, "quaystep appimage: cannot make a file in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [status, output] = run_tool("appimage " + c.args);
    EXPECT_EQ(status, c.status);
    // Only the start of the output is compared, because some messages go on with usage text or a
    // system error.
    EXPECT_TRUE(output.starts_with(c.message)) << output;
  }
  // No case may leave the output file behind, nor any dot-named file, which is the form a
  // temporary file beside the target would take.
  EXPECT_FALSE(fs::exists(dir_ / "out.AppImage"));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace quaystep::tool
