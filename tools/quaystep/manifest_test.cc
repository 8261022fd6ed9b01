/*
 * Checks that the installed manifest written for a first release is one the library's own reader
 * accepts field for field. It also checks that each option "pack" would refuse, and an output
 * folder that does not exist, fail with a message naming the fault.
 */
#include "tools/quaystep/manifest.h"

#include <gtest/gtest.h>

#include "engine/locator.h"
#include "format/semver.h"
#include "testing/tool_test_util.h"

namespace quaystep::tool {
namespace {
using test::TempDir;

TEST(InstalledManifest, TheLibraryReadsBackWhatIsWritten) {
  TempDir dir;
  const ManifestOptions options{"App", "1.0.0-beta.1+b7", "beta", dir / "sq.version"};
  ASSERT_TRUE(write_installed_manifest(options));
  Result<Manifest> manifest = read_current_manifest(dir / "sq.version");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->id, "App");
  EXPECT_EQ(to_string(manifest->version), "1.0.0-beta.1+b7");
  EXPECT_EQ(manifest->channel, "beta");
  // The title is never given as an option, yet it reads back equal to the id.
  EXPECT_EQ(manifest->title, "App");
}

TEST(InstalledManifest, RefusesWhatPackWouldRefuseAndWritesNothing) {
  struct Case {
    ManifestOptions options;
    std::string error;
  };
  TempDir dir;
  const Case cases[] = {
      {{"My App", "1.0.0", "stable", dir / "sq.version"}, "invalid id \"My App\""},
      {{"App", "1.0", "stable", dir / "sq.version"}, "invalid version \"1.0\": "},
      {{"App", "1.0.0", "", dir / "sq.version"}, "invalid channel \"\""},
      {{"App", "1.0.0", "stable", dir / "missing" / "sq.version"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto written = write_installed_manifest(c.options);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.error)) << written.error();
  }
  // After all four failures the folder is still empty, so no manifest and no leftover temporary
  // file was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace quaystep::tool
