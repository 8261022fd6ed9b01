// The update cycle on real AppImages: our runtime and "quaystep appimage"
// around api_e2e_host, the shipped library and the real UpdateNix. The
// host is started from the AppImage (mounted through FUSE where this
// process may, else extract-and-run; each test says which), downloads
// 1.1.0, starts the updater from the AppImage and ends, so the mount goes
// away under the updater; the updater replaces the AppImage file in place
// and starts it again. Cases: a plain path, a path with blanks, and a
// second instance still running from the old AppImage meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/misc.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/package_builder.h"
#include "testing/real_appimage.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

constexpr auto kBound = std::chrono::seconds(90);

// For what other processes do: they give no event to wait on.
bool wait_until(const std::function<bool()>& done) { return testing::wait_until(done, kBound); }

// AppRun of both releases. Started again by the updater it writes what it
// sees into $E2E_OUT/restarted; "hold" is a second instance that stays up
// until $E2E_OUT/release appears and then reads its own files again;
// anything else is the host's scenario.
constexpr std::string_view kAppRun = R"(#!/bin/sh
out=$E2E_OUT
version_of() { sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$APPDIR/usr/bin/sq.version"; }
publish() { printf '%s' "$2" >"$out/$1.tmp" && mv "$out/$1.tmp" "$out/$1"; }
if [ -n "$QUAYSTEP_RESTART$QUAYSTEP_UPDATE_FAILED" ]; then
  publish restarted "version=$(version_of)
appdir=$APPDIR
appimage=$APPIMAGE
restart=$QUAYSTEP_RESTART
failed=$QUAYSTEP_UPDATE_FAILED
"
  exit 0
fi
if [ "$1" = hold ]; then
  publish held "$APPDIR"
  i=0
  while [ ! -e "$out/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
  publish held-after "version=$(version_of)
"
  exit 0
fi
exec "$APPDIR/usr/bin/api_e2e_host" "$@"
)";

void write(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(testing::write_file(path, bytes)) << path;
  fs::permissions(path, mode);
}

testing::ManifestFields fields(const std::string& id, const std::string& version) {
  testing::ManifestFields f;
  f.id = id;
  f.version = version;
  f.channel = "stable";
  return f;
}

// The two releases' AppImages, made once for all the tests.
class AppImageEndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kId = "RealImageApp";

  static void SetUpTestSuite() {
    std::cout << "AppImages run " << testing::appimage_way() << "\n";
    images_ = new testing::TempDir("appimage-e2e-images");
    for (const char* version : {"1.0.0", "1.1.0"}) {
      const fs::path app = *images_ / version;
      write(app / "AppRun", kAppRun, fs::perms(0755));
      fs::create_directories(app / "usr" / "bin");
      const pid_t strip = testing::start_child(
          "/usr/bin/strip", {"-o", (app / "usr/bin/UpdateNix").string(), QUAYSTEP_REAL_UPDATENIX});
      ASSERT_EQ(testing::wait_child(strip, kBound), 0);
      fs::copy_file(QUAYSTEP_E2E_HOST, app / "usr" / "bin" / "api_e2e_host");
      write(app / "usr" / "bin" / "sq.version", testing::manifest_xml(fields(kId, version)));
      testing::make_real_appimage(app, *images_ / (std::string(version) + ".AppImage"));
    }
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(images_, nullptr);
    old_ = read_file(*images_ / "1.0.0.AppImage");
    new_ = read_file(*images_ / "1.1.0.AppImage");
    ASSERT_FALSE(old_.empty());
    ASSERT_FALSE(new_.empty());
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "tmp");
    std::error_code ec;
    fs::remove_all(packages_.parent_path(), ec);
    const fs::path package = dir_ / "site" / (std::string(kId) + "-1.1.0-full.nupkg");
    write(package, testing::full_package(fields(kId, "1.1.0"),
                                         {{"lib/app/App.AppImage", new_, testing::Compression::Stored}}));
    auto digests = calculate_sha1_sha256(package);
    ASSERT_TRUE(digests.has_value());
    write(dir_ / "site" / "releases.stable.json",
          R"({"Assets":[{"PackageId":")" + std::string(kId) +
              R"(","Version":"1.1.0","Type":"Full","FileName":")" + package.filename().string() +
              R"(","SHA1":")" + digests->first + R"(","SHA256":")" + digests->second +
              R"(","Size":)" + std::to_string(fs::file_size(package)) + "}]}");
  }

  void TearDown() override {
    // The restarted instance unmounts once it has written what it saw.
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir_ / "tmp"); }))
        << "a mount point or an extraction was left in " << dir_ / "tmp";
    std::error_code ec;
    fs::remove_all(packages_.parent_path(), ec);
  }

  // Starts `appimage` with `args` in a clean environment of its own: no
  // marker of an earlier start, mounts below dir_/tmp.
  pid_t start(const fs::path& appimage, const std::vector<std::string>& args,
              const std::string& name) {
    std::vector<std::string> command{
        "-c", R"(out=$0 err=$1; shift; exec "$@" >"$out" 2>"$err")",
        (dir_ / "out" / (name + ".stdout")).string(), (dir_ / "out" / (name + ".stderr")).string(),
        "env", "-u", "QUAYSTEP_RESTART", "-u", "QUAYSTEP_UPDATE_FAILED", "-u", "APPIMAGE",
        "-u", "APPDIR", "-u", "UPDATENIX_READY_FD", "-u", "UPDATENIX_PRIVATE_COPY",
        "TMPDIR=" + (dir_ / "tmp").string(), "E2E_OUT=" + (dir_ / "out").string()};
    if (const std::string extract = testing::extract_and_run_variable(); !extract.empty()) {
      command.push_back(extract);
    }
    command.push_back(appimage.string());
    command.insert(command.end(), args.begin(), args.end());
    return testing::start_child("/bin/sh", command);
  }

  std::string out(const std::string& name) const { return read_file(dir_ / "out" / name); }

  // Where the runtime puts the application folder, the way it runs here.
  std::string appdir_prefix() const {
    return (dir_ / "tmp" / (testing::why_no_fuse_mount() ? ".extract_" : ".mount_")).string();
  }

  static testing::TempDir* images_;
  testing::TempDir dir_{"appimage-e2e"};
  const fs::path packages_ = fs::path("/var/tmp/quaystep") / kId / "packages";
  std::string old_, new_;
};

testing::TempDir* AppImageEndToEnd::images_ = nullptr;

struct UpdateCase {
  const char* name;
  const char* appimage;  // below the test's folder
  bool another_instance;  // one more start of the old AppImage runs throughout
};

TEST_F(AppImageEndToEnd, TheAppImageIsReplacedInPlaceAndStartsAgainAsTheNewRelease) {
  SCOPED_TRACE("AppImages run " + testing::appimage_way());
  const UpdateCase cases[] = {
      {"a plain path", "Lumivale-1.0.0-x86_64.AppImage", false},
      {"a path with blanks", "My Apps/Lumi vale 1.0.0.AppImage", false},
      {"another instance running from it", "Lumivale-1.0.0-x86_64.AppImage", true},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"restarted", "held", "held-after", "release"}) fs::remove(dir_ / "out" / file);
    std::error_code ec;
    fs::remove_all(packages_.parent_path(), ec);
    const fs::path appimage = dir_ / c.appimage;
    write(appimage, old_, fs::perms(0755));

    pid_t held = -1;
    if (c.another_instance) {
      held = start(appimage, {"hold"}, "held");
      ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "out" / "held"); })) << out("held.stderr");
      EXPECT_TRUE(out("held").starts_with(appdir_prefix())) << out("held");
    }

    // The host downloads 1.1.0, starts the updater from the AppImage and
    // ends; its runtime then takes the mount down.
    const pid_t host = start(appimage, {"restart", (dir_ / "site").string()}, "host");
    EXPECT_EQ(testing::wait_child(host, kBound), 0) << out("host.stdout") << out("host.stderr");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "out" / "restarted"); }))
        << out("host.stdout") << out("host.stderr") << read_file(packages_ / "UpdateNix.log");

    const auto restarted = testing::read_key_values(dir_ / "out" / "restarted");
    EXPECT_EQ(restarted.at("version"), "1.1.0");
    EXPECT_EQ(restarted.at("restart"), "true");
    EXPECT_EQ(restarted.at("failed"), "");
    EXPECT_EQ(restarted.at("appimage"), appimage.string());
    EXPECT_TRUE(restarted.at("appdir").starts_with(appdir_prefix())) << restarted.at("appdir");
    EXPECT_TRUE(read_file(appimage) == new_) << "the AppImage file is not release 1.1.0's";
    EXPECT_EQ(fs::status(appimage).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    const std::string log = read_file(packages_ / "UpdateNix.log");
    EXPECT_NE(log.find("running from a private copy in memory"), std::string::npos) << log;

    if (c.another_instance) {
      // The old instance still reads its own files, the old release's.
      write(dir_ / "out" / "release", "");
      EXPECT_EQ(testing::wait_child(held, kBound), 0) << out("held.stderr");
      EXPECT_EQ(testing::read_key_values(dir_ / "out" / "held-after")["version"], "1.0.0");
    }
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir_ / "tmp"); }))
        << "a mount point or an extraction was left in " << dir_ / "tmp";
  }
}

}  // namespace
}  // namespace quaystep
