/*
 * Tests for the install locator, run against real files. Each test gets a fresh temporary
 * directory, and the fixture swaps the retry sleeper for a recorder, so retries are counted rather
 * than waited out. Install trees of the form root/usr/bin, holding UpdateNix and sq.version, are
 * built under that directory. Tests that reach the shared /var/tmp/quaystep layout use ids made
 * unique by the process id, and VarTmpTree removes those trees afterwards. Auto-location is tested
 * by copying a probe executable into a tree and reading the report it writes.
 */
#include "engine/locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/misc.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/log_capture.h"
#include "testing/package_builder.h"
#include "testing/temp_dir.h"
#include "testing/files.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

using testing::read_file;

// A fatal assertion here returns only from this helper, not from the calling test; the test then
// goes on and fails at its own later checks.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(testing::write_file(path, text));
}

// The version defaults to "1.2.3"; only the id and the version are set, and manifest_xml supplies
// the rest.
std::string manifest_text(const std::string& id, const std::string& version = "1.2.3") {
  testing::ManifestFields fields;
  fields.id = id;
  fields.version = version;
  return testing::manifest_xml(fields);
}

// A package id no other test run uses, so trees under /var/tmp/quaystep
// never collide.
std::string unique_id(const char* what) {
  // With pid 4242, unique_id("Lock") gives "LocatorTestLock4242", so two copies of this binary
  // running at once use different trees.
  return std::string("LocatorTest") + what + std::to_string(::getpid());
}

// Each pause the retry logic would have slept, in order; SetUp clears it, so a test sees only its
// own retries.
std::vector<std::chrono::milliseconds> g_pauses;
void record_pause(std::chrono::milliseconds pause) { g_pauses.push_back(pause); }

class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pauses.clear();
    // Retries then return at once and leave their pauses in g_pauses; TearDown passes nullptr so
    // that no later test is left with this recorder.
    set_retry_sleeper(&record_pause);
  }
  void TearDown() override { set_retry_sleeper(nullptr); }

  // An install tree root/usr/bin with the updater and a manifest.
  fs::path make_install(const fs::path& root, const std::string& id) {
    const fs::path bin = root / "usr" / "bin";
    write_text(bin / "UpdateNix", "#!/bin/sh\n");
    write_text(bin / "sq.version", manifest_text(id));
    return bin;
  }

  // The install always has id "App" and lives under dir_/install. The AppImage path is never
  // created, because create does not check it.
  QuaystepLocator locator_with_packages_dir(const fs::path& packages_dir) {
    const fs::path bin = make_install(dir_.path() / "install", "App");
    QuaystepLocatorConfig config{dir_.path() / "app.AppImage", bin / "UpdateNix", packages_dir,
                                 bin / "sq.version", bin};
    Result<QuaystepLocator> locator = QuaystepLocator::create(config);
    EXPECT_TRUE(locator) << locator.error().to_string();
    return std::move(*locator);
  }

  // A new temporary directory for each test; all paths except the /var/tmp trees live below it.
  TempDir dir_;
};

TEST_F(LocatorTest, ReadCurrentManifestReportsMissingAndUnreadableFiles) {
  // The quotes and the space in the name check that the message carries the path through
  // debug_quote.
  const fs::path missing = dir_.path() / "sq \"x\".version";
  const Result<Manifest> gone = read_current_manifest(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotInstalled);
  EXPECT_EQ(gone.error().to_string(),
            "This application is not properly installed: Manifest file does not exist or is not "
            "readable: " + debug_quote(missing.string()));
  // The stat check fails before retry_io is reached, so a missing file costs no pause.
  EXPECT_TRUE(g_pauses.empty());  // no retry when the file is not there

  const fs::path not_utf8 = dir_.path() / "bad.version";
  // The byte 0xff makes the file invalid UTF-8, so every read fails and the retries run out.
  write_text(not_utf8, "<package>\xff</package>");
  const Result<Manifest> bad = read_current_manifest(not_utf8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Manifest file does not exist or is not readable: " + debug_quote(not_utf8.string()));
  EXPECT_EQ(g_pauses.size(), 3u);  // four read attempts

  const fs::path good = dir_.path() / "sq.version";
  write_text(good, manifest_text("App", "2.0.0-beta.1"));
  const Result<Manifest> manifest = read_current_manifest(good);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->id, "App");
  EXPECT_EQ(to_string(manifest->version), "2.0.0-beta.1");

  write_text(good, manifest_text("", "1.0.0"));  // the parser's own error comes back
  const Result<Manifest> no_id = read_current_manifest(good);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().kind(), ErrorKind::InvalidPackage);
}

// Neither the AppImage nor the packages dir exists here; create succeeds anyway and keeps both
// paths exactly as given.
TEST_F(LocatorTest, CreateChecksTheUpdaterAndManifestOnly) {
  const fs::path bin = make_install(dir_.path(), "App");
  const QuaystepLocatorConfig config{dir_.path() / "none.AppImage", bin / "UpdateNix",
                                     dir_.path() / "no packages", bin / "sq.version", bin};
  const Result<QuaystepLocator> locator = QuaystepLocator::create(config);
  ASSERT_TRUE(locator) << locator.error().to_string();
  EXPECT_EQ(locator->get_appimage_path(), config.appimage_path);
  EXPECT_EQ(locator->get_update_path(), config.update_path);
  EXPECT_EQ(locator->get_packages_dir(), config.packages_dir);
  EXPECT_EQ(locator->get_manifest_file(), config.manifest_file);
  EXPECT_EQ(locator->get_bin_dir(), bin);
  EXPECT_EQ(locator->get_manifest().id, "App");

  QuaystepLocatorConfig no_updater = config;
  no_updater.update_path = bin / "Gone";
  // The message names "Update.exe" even though the file checked is UpdateNix.
  EXPECT_EQ(QuaystepLocator::create(no_updater).error().message(),
            "Update.exe does not exist in the expected path (" + (bin / "Gone").string() + ")");
  QuaystepLocatorConfig no_manifest = config;
  no_manifest.manifest_file = bin / "gone version";
  EXPECT_EQ(QuaystepLocator::create(no_manifest).error().message(),
            "Manifest file does not exist in the expected path (" + (bin / "gone version").string() +
                ")");
}

// For appimage, nullopt means the variable is unset and nullptr is passed; an empty string is
// passed as an empty C string. The two must give the same message.
struct LocateCase {
  const char* name;
  std::string exe;              // below the temporary directory
  std::optional<std::string> appimage;  // below the temporary directory unless empty
  std::string message;          // "" for success; "{dir}" stands for the directory
};

// Replaces every "{dir}" with the directory text; 5 is the length of "{dir}".
std::string expand(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

TEST_F(LocatorTest, LocatesFromTheExecutablePathAndAppImage) {
  // The id is unique because a successful locate derives /var/tmp/quaystep/<id>/packages from it.
  // The test only checks that path and never creates it.
  make_install(dir_.path() / "m", unique_id("Locate"));
  write_text(dir_.path() / "app.AppImage", "");
  // In "first /usr/bin/ wins", the search finds the earlier marker, so the root is {dir}/m and the
  // updater is looked up in {dir}/m/usr/bin. The "no updater" case fails at the UpdateNix check,
  // before $APPIMAGE is looked at.
  const LocateCase cases[] = {
      {"installed", "/m/usr/bin/app", "/app.AppImage", ""},
      {"first /usr/bin/ wins", "/m/usr/bin/x/usr/bin/app", "/app.AppImage", ""},
      {"no /usr/bin/", "/m/bin/app", "/app.AppImage",
       "Could not locate '/usr/bin/' in executable path {dir}/m/bin/app"},
      {"no updater", "/other/usr/bin/app", "/app.AppImage",
       "UpdateNix does not exist at the expected path: {dir}/other/usr/bin/UpdateNix"},
      {"APPIMAGE unset", "/m/usr/bin/app", std::nullopt,
       "The $APPIMAGE environment variable is not set. Is this app running as an AppImage?"},
      {"APPIMAGE empty", "/m/usr/bin/app", "",
       "The $APPIMAGE environment variable is not set. Is this app running as an AppImage?"},
      {"APPIMAGE missing", "/m/usr/bin/app", "/gone.AppImage",
       "The $APPIMAGE environment variable points to a path that does not exist: "
       "{dir}/gone.AppImage"},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string appimage;
    // Only a non-empty case value is put under the temporary directory; an empty one stays "" and
    // still goes to the call as a non-null pointer.
    if (c.appimage && !c.appimage->empty()) appimage = dir_.path().string() + *c.appimage;
    // A new capture for each case, so the check below sees only that case's locator messages:
    // exactly one line on success.
    testing::LogCapture capture;
    const Result<QuaystepLocator> located = locate_from_executable(
        dir_.path().string() + c.exe, c.appimage ? appimage.c_str() : nullptr);
    if (!c.message.empty()) {
      ASSERT_FALSE(located);
      EXPECT_EQ(located.error().kind(), ErrorKind::NotInstalled);
      EXPECT_EQ(located.error().message(), expand(c.message, dir_.path()));
      continue;
    }
    ASSERT_TRUE(located) << located.error().to_string();
    const fs::path bin = dir_.path() / "m" / "usr" / "bin";
    EXPECT_EQ(located->get_bin_dir(), bin);
    EXPECT_EQ(located->get_update_path(), bin / "UpdateNix");
    EXPECT_EQ(located->get_manifest_file(), bin / "sq.version");
    EXPECT_EQ(located->get_appimage_path(), appimage);
    EXPECT_EQ(located->get_packages_dir(),
              fs::path("/var/tmp/quaystep") / unique_id("Locate") / "packages");
    // Locating only computes the packages path; the directory is made later, by the lock or the
    // staged id.
    EXPECT_FALSE(fs::exists(located->get_packages_dir()));  // not created while locating
    EXPECT_EQ(capture.messages("quaystep::locator"),
              std::vector<std::string>{"Resolved AppImage path: " + debug_quote(appimage)});
  }
}

// "\xff" is not valid UTF-8, so the value is refused as if unset, before any check that it exists.
TEST_F(LocatorTest, InvalidUnicodeInAppImageCountsAsUnset) {
  make_install(dir_.path() / "m", "App");
  const Result<QuaystepLocator> located =
      locate_from_executable(dir_.path() / "m/usr/bin/app", "/tmp/\xff");
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().message(),
            "The $APPIMAGE environment variable is not set. Is this app running as an AppImage?");
}

// An executable in /usr/bin itself leaves an empty root: the layout is then
// relative, looked up from the current directory.
TEST_F(LocatorTest, EmptyRootGivesPathsRelativeToTheCurrentDirectory) {
  // With usr/bin directly in the temporary directory and the executable at "/usr/bin/app", the
  // marker sits at offset 0 and the root is empty.
  make_install(dir_.path(), "App");
  write_text(dir_.path() / "app.AppImage", "");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  const std::string appimage = (dir_.path() / "app.AppImage").string();
  const Result<QuaystepLocator> located = locate_from_executable("/usr/bin/app", appimage.c_str());
  // From the system temporary directory, the same relative "usr/bin/UpdateNix" is expected not to
  // exist, so the second locate fails.
  fs::current_path(fs::temp_directory_path());
  const Result<QuaystepLocator> elsewhere =
      locate_from_executable("/usr/bin/app", appimage.c_str());
  // The working directory is process-wide; it is restored before any ASSERT can end the test early
  // and leave it changed.
  fs::current_path(previous);

  ASSERT_TRUE(located) << located.error().to_string();
  EXPECT_EQ(located->get_bin_dir(), fs::path("usr/bin"));
  EXPECT_EQ(located->get_update_path(), fs::path("usr/bin/UpdateNix"));
  EXPECT_EQ(located->get_manifest_file(), fs::path("usr/bin/sq.version"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "UpdateNix does not exist at the expected path: usr/bin/UpdateNix");
}

// Runs the probe program from root/usr/bin/app and gives its report.
std::string run_probe(const fs::path& root, const std::optional<EnvironmentMap>& env) {
  // The probe has to run from inside the tree, because auto-location reads /proc/self/exe. It
  // writes its report to the path given as its only argument.
  const fs::path app = root / "usr" / "bin" / "app";
  fs::copy_file(QUAYSTEP_LOCATOR_PROBE, app, fs::copy_options::overwrite_existing);
  const fs::path report = root / "report.txt";
  IoResult<ChildHandle> child = run_process(app, {report.string()}, std::nullopt, env);
  EXPECT_TRUE(child) << child.error().debug_string();
  // A process that could not be started gives "", which fails the caller's comparison as well as
  // the EXPECT above.
  if (!child) return "";
  EXPECT_EQ(child->wait(), 0);
  return read_file(report);
}

TEST_F(LocatorTest, AutoLocatesTheRunningExecutable) {
  const std::string id = unique_id("Auto");
  const fs::path root = dir_.path() / ".mount_x";
  make_install(root, id);
  const fs::path appimage = dir_.path() / "Lumivale.AppImage";
  write_text(appimage, "");
  const fs::path bin = root / "usr" / "bin";

  ::unsetenv("APPIMAGE");
  // Clearing APPIMAGE first means the second run, which is given no environment map, cannot pick
  // up a value from the test's own environment. In this first run, nobody else owns the id's
  // directory, so the report shows the shared packages layout.
  EXPECT_EQ(run_probe(root, EnvironmentMap{{"APPIMAGE", appimage.string()}}),
            "appimage: " + appimage.string() + "\nupdate: " + (bin / "UpdateNix").string() +
                "\nmanifest: " + (bin / "sq.version").string() + "\nbin: " + bin.string() +
                "\npackages: /var/tmp/quaystep/" + id + "/packages\nid: " + id +
                "\nlog: Resolved AppImage path: " + debug_quote(appimage.string()) + "\n");
  EXPECT_EQ(run_probe(root, std::nullopt),
            "error: This application is not properly installed: The $APPIMAGE environment "
            "variable is not set. Is this app running as an AppImage?\n");
}

// /var/tmp/quaystep/<id> made by a test, removed again with the shared
// parent when the test made that too (and nobody else uses it).
class VarTmpTree {
 public:
  // Whether the shared parent existed is recorded before the test makes anything, so the
  // destructor removes only a parent this test created.
  explicit VarTmpTree(const std::string& id)
      : parent_existed_(fs::exists(kParent)), root_(fs::path(kParent) / id) {}
  ~VarTmpTree() {
    std::error_code ec;
    // The error_code overloads keep cleanup from throwing in a destructor when the tree is already
    // gone.
    fs::remove_all(root_, ec);
    if (!parent_existed_) fs::remove(kParent, ec);  // fails, harmlessly, when not empty
  }
  fs::path packages_dir() const { return root_ / "packages"; }

 private:
  static constexpr const char* kParent = "/var/tmp/quaystep";
  bool parent_existed_;
  fs::path root_;
};

// The packages dir sits under the real /var/tmp/quaystep, so open_packages_dir treats it as the
// layout shared by all users.
TEST_F(LocatorTest, ExclusiveLockCreatesTheDirectoryChainAndExcludesASecondHolder) {
  const VarTmpTree tree(unique_id("Lock"));
  const QuaystepLocator locator = locator_with_packages_dir(tree.packages_dir());
  testing::LogCapture capture;
  Result<LockFile> lock = locator.try_get_exclusive_lock();
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(fs::exists(tree.packages_dir() / ".quaystep_lock"));
  EXPECT_EQ(capture.messages("quaystep::locator"),
            std::vector<std::string>{
                "Attempting to acquire exclusive lock on packages directory (non-blocking)..."});

  // The first LockFile is still alive in `lock`, so the second, non-blocking attempt from the same
  // process fails with EAGAIN.
  const Result<LockFile> second = locator.try_get_exclusive_lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Io);
  EXPECT_EQ(second.error().to_string(),
            "IO error: Failed to lock file: " + IoError::from_os(EAGAIN).to_string());
}

// Another user of the machine who runs the same application owns the
// shared layout's directory: this user gets one of their own beside it and
// never touches theirs.
TEST_F(LocatorTest, SecondUserGetsAPackagesDirectoryOfTheirOwn) {
  // Only root can chown a directory to another user, which these cases need.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const std::string id = unique_id("SecondUser");
  const std::string own_name = id + "-" + std::to_string(::geteuid());
  const VarTmpTree shared_tree(id);
  const VarTmpTree own_tree(own_name);
  const fs::path root = "/var/tmp/quaystep";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // given root/id
    std::string expected;                          // directory under root
  } cases[] = {
      {"nobody has it yet", [](const fs::path&) {}, id},
      {"it is ours", [](const fs::path& dir) { fs::create_directories(dir); }, id},
      {"another user's directory",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         // Any uid other than geteuid() makes packages_dir_for treat the directory as taken.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       own_name},
      {"another user's link",
       [](const fs::path& dir) {
         // packages_dir_for uses lstat, so the owner of the link itself counts, not the owner of
         // /tmp it points to.
         fs::create_directory_symlink("/tmp", dir);
         ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
       },
       own_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared parent may not exist yet, and each case starts with root/id removed. remove_all
    // deletes a link without following it.
    fs::create_directories(root);
    fs::remove_all(root / id);
    c.prepare(root / id);
    EXPECT_EQ(packages_dir_for(id), root / c.expected / "packages");
  }

  // The last case, taken all the way: the lock lands in this user's own
  // directory and the other user's stays as it was.
  const fs::path bin = make_install(dir_.path() / "m", id);
  write_text(dir_.path() / "app.AppImage", "");
  const Result<QuaystepLocator> located =
      locate_from_executable(bin / "app", (dir_.path() / "app.AppImage").c_str());
  ASSERT_TRUE(located) << located.error().to_string();
  EXPECT_EQ(located->get_packages_dir(), root / own_name / "packages");
  ASSERT_TRUE(located->try_get_exclusive_lock());
  EXPECT_TRUE(fs::exists(root / own_name / "packages" / ".quaystep_lock"));
  // The directory this user gets beside it is created private to its owner.
  EXPECT_EQ(fs::status(root / own_name).permissions(), fs::perms::owner_all);
  // The other user's entry is still a link: locating and locking never replaced or followed it.
  EXPECT_TRUE(fs::is_symlink(root / id));
}

// A regular file stands where a directory must be made, so the chain cannot be created and the
// lock fails as Io.
TEST_F(LocatorTest, ExclusiveLockReportsADirectoryThatCannotBeMade) {
  write_text(dir_.path() / "file", "");
  const QuaystepLocator locator = locator_with_packages_dir(dir_.path() / "file" / "packages");
  const Result<LockFile> lock = locator.try_get_exclusive_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ErrorKind::Io);
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool is_canonical_uuid_v4(const std::string& id) {
  // Hyphens sit at 8, 13, 18 and 23. Byte 6 of the UUID is hex digits 12-13, which land at indexes
  // 14-15 after two hyphens, so index 14 is the version nibble. Byte 8 lands at index 19 after
  // three hyphens: the variant nibble, 8 to b.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// The packages dir and its parent "not yet" do not exist yet; the first call creates them, writes
// the id, and the second call reads it back.
TEST_F(LocatorTest, StagedUserIdIsMadeOnceAndKept) {
  const fs::path packages = dir_.path() / "not yet" / "packages";
  const QuaystepLocator locator = locator_with_packages_dir(packages);
  testing::LogCapture capture;
  const std::string id = locator.get_staged_user_id();
  EXPECT_TRUE(is_canonical_uuid_v4(id)) << id;
  // The directory is made so that the id survives until the first download.
  EXPECT_EQ(read_file(packages / ".betaId"), id);
  EXPECT_EQ(locator.get_staged_user_id(), id);
  const std::vector<std::string> expected = {"Generated new staging userId: " + id,
                                             "Found existing staged user id..."};
  EXPECT_EQ(capture.messages("quaystep::locator"), expected);

  // Whatever valid UTF-8 the file holds is returned unchanged, the trailing newline included; it
  // is never checked against the UUID form.
  write_text(packages / ".betaId", "kept as is\n");
  EXPECT_EQ(locator.get_staged_user_id(), "kept as is\n");

  // Fresh ids differ from install to install.
  const QuaystepLocator other = locator_with_packages_dir(dir_.path() / "other");
  EXPECT_NE(other.get_staged_user_id(), id);
}

// The packages dir would sit under a regular file, so it cannot be opened; every call gets a fresh
// id and logs one warning.
TEST_F(LocatorTest, StagedUserIdThatCannotBeWrittenIsStillGiven) {
  write_text(dir_.path() / "file", "");
  const QuaystepLocator locator = locator_with_packages_dir(dir_.path() / "file" / "packages");
  testing::LogCapture capture;
  const std::string first = locator.get_staged_user_id();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(capture.messages("quaystep::locator"),
            std::vector<std::string>{"Couldn't write out staging userId."});
  EXPECT_NE(locator.get_staged_user_id(), first);  // nothing persisted
}

// A full package containing one file, "app", with the given id and version in its manifest.
void write_package(const fs::path& path, const std::string& id, const std::string& version) {
  testing::ManifestFields fields;
  fields.id = id;
  fields.version = version;
  write_text(path, testing::full_package(fields, {{"app", "payload"}}));
}

// Only names matching "*-full.nupkg" directly in the directory are considered, returned in byte
// order. b-full.nupkg is checked and logged but dropped because it does not open.
TEST_F(LocatorTest, FindsReadableFullPackagesInByteOrder) {
  const fs::path dir = dir_.path() / "packages";
  write_package(dir / "a-full.nupkg", "App", "1.0.0");
  write_text(dir / "b-full.nupkg", "not a zip archive");
  write_package(dir / "c-delta.nupkg", "App", "1.1.0");
  write_package(dir / "Z-full.nupkg", "App", "2.0.0");         // uppercase sorts first
  write_package(dir / ".hidden-full.nupkg", "App", "0.9.0");   // "*" takes a leading dot
  write_package(dir / "sub" / "d-full.nupkg", "App", "3.0.0");  // not searched

  testing::LogCapture capture;
  const auto found = find_local_full_packages(dir);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].first, dir / ".hidden-full.nupkg");
  EXPECT_EQ(found[1].first, dir / "Z-full.nupkg");
  EXPECT_EQ(found[2].first, dir / "a-full.nupkg");
  EXPECT_EQ(to_string(found[2].second.version), "1.0.0");

  const auto quoted = [&](const char* name) { return debug_quote((dir / name).string()); };
  const std::vector<std::string> expected = {
      "Searching for local packages in: " + debug_quote(dir.string()),
      "Checking package: '" + quoted(".hidden-full.nupkg") + "'",
      "Found 0.9.0: '" + quoted(".hidden-full.nupkg") + "'",
      "Checking package: '" + quoted("Z-full.nupkg") + "'",
      "Found 2.0.0: '" + quoted("Z-full.nupkg") + "'",
      "Checking package: '" + quoted("a-full.nupkg") + "'",
      "Found 1.0.0: '" + quoted("a-full.nupkg") + "'",
      "Checking package: '" + quoted("b-full.nupkg") + "'",
  };
  EXPECT_EQ(capture.messages("quaystep::locator"), expected);
  std::vector<log::Level> levels;
  for (const testing::LogLine& line : capture.lines()) {
    if (line.target == "quaystep::locator") levels.push_back(line.level);
  }
  ASSERT_EQ(levels.size(), expected.size());
  // The check line for each package is logged at Trace and the found line at Info.
  EXPECT_EQ(levels[1], log::Level::Trace);
  EXPECT_EQ(levels[2], log::Level::Info);
}

// The directory text goes into the glob pattern unescaped. "?" matches one character, "[1]" is a
// set matching only "1" (so x1, not x[1]), and an unclosed "[" matches nothing.
TEST_F(LocatorTest, DirectoryTextIsPartOfThePattern) {
  write_package(dir_.path() / "pkgs1" / "a-full.nupkg", "App", "1.0.0");
  write_package(dir_.path() / "pkgs2" / "a-full.nupkg", "App", "2.0.0");
  write_package(dir_.path() / "x[1]" / "a-full.nupkg", "App", "3.0.0");
  write_package(dir_.path() / "x1" / "a-full.nupkg", "App", "4.0.0");
  write_package(dir_.path() / "odd[" / "a-full.nupkg", "App", "5.0.0");

  const auto wildcard = find_local_full_packages(dir_.path() / "pkgs?");
  ASSERT_EQ(wildcard.size(), 2u);
  EXPECT_EQ(wildcard[0].first, dir_.path() / "pkgs1" / "a-full.nupkg");
  EXPECT_EQ(wildcard[1].first, dir_.path() / "pkgs2" / "a-full.nupkg");

  const auto set = find_local_full_packages(dir_.path() / "x[1]");  // a set, matching x1
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(to_string(set[0].second.version), "4.0.0");

  EXPECT_TRUE(find_local_full_packages(dir_.path() / "odd[").empty());  // malformed pattern
  EXPECT_TRUE(find_local_full_packages(dir_.path() / "missing").empty());
}

}  // namespace
}  // namespace quaystep
