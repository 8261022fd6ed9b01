// The AppDir made by scripts/appdir.sh from this build: its layout, that
// every library its programs need resolves inside it or in the base set of
// scripts/appdir-exclude.list, and that its programs and library run with
// the system's copies of the bundled libraries hidden (a mount namespace
// binds /dev/null over each).
#include <fnmatch.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/locator.h"
#include "format/semver.h"
#include "project_version.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {
namespace fs = std::filesystem;

struct CommandRun {
  int status = -1;  // exit status; -1 when it did not exit
  std::string output;  // standard output and standard error
};

CommandRun run(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The patterns of the base set, comments and blank lines left out.
std::vector<std::string> base_set() {
  std::ifstream in(fs::path(QUAYSTEP_SOURCE_DIR) / "scripts" / "appdir-exclude.list");
  std::vector<std::string> patterns;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() != '#') patterns.push_back(line);
  }
  return patterns;
}

bool in_base_set(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

bool is_elf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// What `readelf -d` says of an ELF file's dynamic section.
struct Dynamic {
  std::vector<std::string> needed;
  std::vector<std::string> runpath;  // already split at ':'
  bool has_rpath = false;            // the older DT_RPATH, inherited by dependencies
};

Dynamic dynamic_of(const fs::path& path) {
  Dynamic dynamic;
  std::istringstream lines(run("readelf -d " + quoted(path)).output);
  auto bracketed = [](const std::string& line) {
    const auto open = line.find('['), close = line.rfind(']');
    return open == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) dynamic.needed.push_back(bracketed(line));
    if (line.find("(RPATH)") != std::string::npos) dynamic.has_rpath = true;
    if (line.find("(RUNPATH)") != std::string::npos) {
      std::istringstream parts(bracketed(line));
      for (std::string part; std::getline(parts, part, ':');) dynamic.runpath.push_back(part);
    }
  }
  return dynamic;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

class AppDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("appdir-test");
    const CommandRun made = run(quoted(fs::path(QUAYSTEP_SOURCE_DIR) / "scripts" / "appdir.sh") +
                         " --build " + quoted(QUAYSTEP_BUILD_DIR) +
                         " --id AppDirTest --version 1.2.3 --channel beta " + quoted(appdir()));
    made_ = new CommandRun(made);
  }
  static void TearDownTestSuite() {
    delete made_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(made_->status, 0) << made_->output; }

  static fs::path appdir() { return dir_->path() / "AppDir"; }

  static testing::TempDir* dir_;
  static CommandRun* made_;
};
testing::TempDir* AppDirTest::dir_ = nullptr;
CommandRun* AppDirTest::made_ = nullptr;

TEST_F(AppDirTest, LaysOutProgramsLibraryAndInstalledManifest) {
  const fs::path bin = appdir() / "usr" / "bin";
  const fs::path lib = appdir() / "usr" / "lib";
  for (const fs::path& program : {bin / "lumivale", bin / "UpdateNix"}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  }
  EXPECT_EQ(fs::read_symlink(appdir() / "AppRun"), "usr/bin/lumivale");
  EXPECT_TRUE(fs::exists(appdir() / "lumivale.desktop"));

  Result<Manifest> manifest = read_current_manifest(bin / "sq.version");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->id, "AppDirTest");
  EXPECT_EQ(to_string(manifest->version), "1.2.3");
  EXPECT_EQ(manifest->channel, "beta");

  const fs::path library = lib / "libquaystep_flutter.so";
  EXPECT_EQ(run("readelf -S " + quoted(library)).output.find(".symtab"), std::string::npos)
      << "not stripped";
  EXPECT_EQ(dynamic_of(library).runpath, std::vector<std::string>{"$ORIGIN"});
  EXPECT_EQ(dynamic_of(bin / "lumivale").runpath,
            (std::vector<std::string>{"$ORIGIN/lib", "$ORIGIN/../lib"}));
  EXPECT_EQ(dynamic_of(bin / "UpdateNix").runpath, std::vector<std::string>{"$ORIGIN/../lib"});

  // What the engine needs beyond the base set is carried; the base set is not.
  for (const char* carried : {"libsimdjson.so.", "libzip.so.", "libicuuc.so.", "libcurl.so."}) {
    bool found = false;
    for (const auto& entry : fs::directory_iterator(lib)) {
      found = found || entry.path().filename().string().starts_with(carried);
    }
    EXPECT_TRUE(found) << carried;
  }
  for (const char* left_out : {"libc.so.6", "libstdc++.so.6", "libgtk-3.so.0", "libglib-2.0.so.0"}) {
    EXPECT_FALSE(fs::exists(lib / left_out)) << left_out;
  }
}

// Each library an ELF file of `appdir` needs that resolves neither through
// its RUNPATH inside the AppDir nor in the base set, one line each.
std::vector<std::string> unresolved_libraries(const fs::path& appdir) {
  const std::vector<std::string> patterns = base_set();
  std::vector<std::string> problems;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(appdir)) {
    if (!entry.is_regular_file() || entry.is_symlink() || !is_elf(entry.path())) continue;
    ++files;
    const fs::path& file = entry.path();
    const std::string name_in_appdir = fs::relative(file, appdir).string();
    const Dynamic dynamic = dynamic_of(file);
    if (dynamic.has_rpath) problems.push_back(name_in_appdir + ": has an RPATH, not a RUNPATH");
    for (const std::string& name : dynamic.needed) {
      if (in_base_set(patterns, name)) continue;
      bool inside = false;
      for (std::string dir : dynamic.runpath) {
        if (dir.starts_with("$ORIGIN")) dir.replace(0, 7, file.parent_path().string());
        const fs::path found = fs::weakly_canonical(fs::path(dir) / name);
        inside = inside || (fs::exists(found) &&
                            found.string().starts_with(appdir.string() + "/"));
      }
      if (!inside) {
        problems.push_back(name_in_appdir + ": needs " + name +
                           ", found neither through its RUNPATH (" +
                           joined(dynamic.runpath, ":") + ") inside the AppDir nor in the base set");
      }
    }
  }
  if (files < 3) problems.push_back("only " + std::to_string(files) + " ELF files");
  return problems;
}

TEST_F(AppDirTest, EveryNeededLibraryResolvesInsideOrInTheBaseSet) {
  ASSERT_GT(base_set().size(), 20u);
  EXPECT_EQ(unresolved_libraries(appdir()), std::vector<std::string>{});
}

// A Flutter bundle takes the stand-in shell's place in usr/bin/, and what
// its libraries need beyond the base set is carried as well; the signing
// keys go beside the manifest.
TEST_F(AppDirTest, TakesAFlutterBundleAndKeysIntoUsrBin) {
  const fs::path bundle = dir_->path() / "bundle";
  fs::create_directories(bundle / "lib");
  fs::create_directories(bundle / "data" / "flutter_assets");
  {
    std::ofstream(bundle / "lumivale") << "#!/bin/sh\necho runner\n";
    std::ofstream(bundle / "data" / "flutter_assets" / "AssetManifest.json") << "{}";
  }
  fs::permissions(bundle / "lumivale", fs::perms::owner_all);
  const fs::path key = dir_->path() / "release";
  const CommandRun keygen =
      run(quoted(fs::path(QUAYSTEP_BUILD_DIR) / "tools" / "quaystep") + " keygen --out " + quoted(key));
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  // A plug-in library with needs beyond the base set.
  fs::copy_file(fs::path(QUAYSTEP_BUILD_DIR) / "bridge" / "libquaystep_flutter.so",
                bundle / "lib" / "libfake_plugin.so");

  const fs::path with_bundle = dir_->path() / "WithBundle";
  const CommandRun made = run(quoted(fs::path(QUAYSTEP_SOURCE_DIR) / "scripts" / "appdir.sh") +
                              " --build " + quoted(QUAYSTEP_BUILD_DIR) + " --bundle " +
                              quoted(bundle) + " --keys " + quoted(dir_->path() / "release.pub") +
                              " --id AppDirTest --version 1.2.3 --channel beta " +
                              quoted(with_bundle));
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(run(quoted(with_bundle / "usr" / "bin" / "lumivale")).output, "runner\n");
  EXPECT_TRUE(fs::exists(with_bundle / "usr" / "bin" / "data" / "flutter_assets" /
                         "AssetManifest.json"));
  EXPECT_TRUE(fs::exists(with_bundle / "usr" / "bin" / "lib" / "libfake_plugin.so"));
  EXPECT_EQ(testing::read_file(with_bundle / "usr" / "bin" / "quaystep-keys.pub"),
            testing::read_file(key.string() + ".pub"));
  EXPECT_EQ(unresolved_libraries(with_bundle), std::vector<std::string>{});

  const CommandRun refused = run(quoted(fs::path(QUAYSTEP_SOURCE_DIR) / "scripts" / "appdir.sh") +
                                 " --build " + quoted(QUAYSTEP_BUILD_DIR) + " --bundle " +
                                 quoted(dir_->path()) + " --id A --version 1.0.0 --channel c " +
                                 quoted(dir_->path() / "Refused"));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("has no executable named lumivale"), std::string::npos)
      << refused.output;
}

// Every user gets the AppDir: a private key in it would let anyone sign
// releases, and a key file without a key makes installs refuse every
// feed. Only a public key file goes in, and nothing is made otherwise.
TEST_F(AppDirTest, KeysMustBeAPublicKeyFile) {
  const fs::path key = dir_->path() / "keys" / "signing";
  fs::create_directories(key.parent_path());
  const CommandRun keygen =
      run(quoted(fs::path(QUAYSTEP_BUILD_DIR) / "tools" / "quaystep") + " keygen --out " + quoted(key));
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  ASSERT_TRUE(testing::write_file(dir_->path() / "keys" / "comments-only.pub", "# release keys\n"));
  ASSERT_TRUE(testing::write_file(dir_->path() / "keys" / "not-a-key.pub", "ssh-ed25519 AAAA x\n"));
  struct Case {
    fs::path keys;
    std::string message;
  };
  const Case cases[] = {
      {key, key.string() + " is a private key (PEM \"PRIVATE KEY\"): give its public half, the "
            ".pub file quaystep keygen wrote beside it (--keys " + key.string() + ".pub)"},
      {dir_->path() / "keys" / "comments-only.pub", "lists no public key"},
      {dir_->path() / "keys" / "not-a-key.pub", "not-a-key.pub line 1 is not a public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const fs::path target = dir_->path() / "Refused";
    const CommandRun refused = run(quoted(fs::path(QUAYSTEP_SOURCE_DIR) / "scripts" / "appdir.sh") +
                                   " --build " + quoted(QUAYSTEP_BUILD_DIR) + " --keys " +
                                   quoted(c.keys) + " --id A --version 1.0.0 --channel c " +
                                   quoted(target));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.message), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(target));
  }
}

// The system's copies of the libraries the AppDir carries, by real path.
std::set<fs::path> system_copies(const fs::path& lib) {
  const fs::path dirs[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                           "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib"};
  std::set<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(lib)) {
    for (const fs::path& dir : dirs) {
      std::error_code ec;
      const fs::path real = fs::canonical(dir / entry.path().filename(), ec);
      if (!ec) copies.insert(real);
    }
  }
  return copies;
}

TEST_F(AppDirTest, RunsWithTheSystemCopiesOfItsLibrariesHidden) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build's AppDir carries the sanitizer run-time, which must be the "
                  "first library of a process; the layout tests above still run";
#endif
  // This test process alone moves into a mount namespace of its own (it is
  // one process for the whole suite, and this test runs last): the mounts
  // below are seen by it and its children only, and end with it.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::set<fs::path> hidden = system_copies(appdir() / "usr" / "lib");
  ASSERT_GE(hidden.size(), 4u);
  for (const fs::path& copy : hidden) {
    ASSERT_EQ(::mount("/dev/null", copy.c_str(), nullptr, MS_BIND, nullptr), 0)
        << copy << ": " << std::strerror(errno);
  }

  // Out of reach indeed: the build tree's library, which relies on them, fails.
  const std::string probe = quoted(APPDIR_LOAD_PROBE);
  const CommandRun built = run(probe + " " + quoted(BUILT_BRIDGE_LIBRARY));
  EXPECT_NE(built.status, 0) << built.output;

  const CommandRun library = run(probe + " " + quoted(appdir() / "usr" / "lib" / "libquaystep_flutter.so"));
  EXPECT_EQ(library.status, 0) << library.output;
  EXPECT_TRUE(library.output.starts_with("fingerprint ")) << library.output;

  const CommandRun shell = run(quoted(appdir() / "usr" / "bin" / "lumivale") + " --version");
  EXPECT_EQ(shell.status, 0) << shell.output;
  EXPECT_EQ(shell.output, std::string("lumivale ") + LUMIVALE_PROJECT_VERSION + "\n");

  // Whatever the updater answers to no arguments, it is the updater
  // answering, not the loader.
  const CommandRun updater = run(quoted(appdir() / "usr" / "bin" / "UpdateNix"));
  EXPECT_NE(updater.status, 127) << updater.output;
  EXPECT_EQ(updater.output.find("error while loading shared libraries"), std::string::npos)
      << updater.output;

  // Applying, the updater first starts again from a copy of itself in
  // memory, where "$ORIGIN" means nothing: the copy must still find the
  // AppDir's libraries. It then refuses the missing package.
  const testing::TempDir work;
  ASSERT_TRUE(testing::write_file(work.path() / "App.AppImage", "#!/bin/sh\n"));
  const CommandRun apply = run(
      quoted(appdir() / "usr" / "bin" / "UpdateNix") + " apply --package " +
      quoted(work.path() / "missing.nupkg") + " --waitPid 999999999 --norestart --root " +
      quoted(work.path() / "App.AppImage") + " --packageDir " + quoted(work.path()) +
      " --id App");
  EXPECT_EQ(apply.status, 2) << apply.output;
  EXPECT_EQ(apply.output.find("error while loading shared libraries"), std::string::npos)
      << apply.output;
  EXPECT_NE(testing::read_file(work.path() / "UpdateNix.log")
                .find("running from a private copy in memory"),
            std::string::npos);

  for (const fs::path& copy : hidden) ::umount2(copy.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace quaystep
