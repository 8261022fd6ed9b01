// Startup work of QuaystepApp. Paths that end the process run in a copy of
// testing/app_test_host started inside a temporary install tree; the others
// run in this process with an explicit install layout. Each tree has its
// own manifest id, hence its own /var/tmp/quaystep/<id> directory, removed
// afterwards.
#include "engine/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/locator.h"
#include "base/log.h"
#include "format/semver.h"
#include "base/text.h"
#include "testing/log_capture.h"
#include "testing/package_builder.h"
#include "testing/files.h"

extern char** environ;

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using testing::LogLine;
constexpr const char* kTarget = "quaystep::app";

Version v(std::string_view text) { return parse_version(text).value(); }

using testing::read_file;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_or_fail(const fs::path& path, std::string_view bytes) {
  if (!testing::write_file(path, bytes)) ADD_FAILURE() << "cannot write " << path;
}

// Polls for what another process brings about, which gives no event to wait
// on; bounded so a broken child fails the test instead of hanging it.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets or removes environment variables for one test and puts the previous
// values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary install: root/usr/bin with the application (a copy of the
// test host), optionally the updater, and sq.version; root/restart.sh as
// the AppImage file, which records how the updater restarted it; and the
// packages directory of a manifest id unique to this tree.
class InstallTree {
 public:
  explicit InstallTree(std::string_view installed_version, bool with_updater = true) {
    static std::atomic<int> counter{0};
    id_ = "apptest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::string pattern = (fs::temp_directory_path() / "app_test.XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(bin());
    fs::copy_file(QUAYSTEP_APP_TEST_HOST, app());
    if (with_updater) fs::copy_file(QUAYSTEP_UPDATENIX_PATH, updater());
    write_or_fail(bin() / "sq.version",
                  testing::manifest_xml({.id = id_, .version = std::string(installed_version)}));
    write_or_fail(appimage(), "#!/bin/sh\n"
                              "out='" + restarted().string() + "'\n"
                              "{ for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                              "  printf 'restart %s\\n' \"${QUAYSTEP_RESTART-unset}\"\n"
                              "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(appimage(), fs::perms::owner_all, fs::perm_options::add);
  }
  ~InstallTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(fs::path("/var/tmp/quaystep") / id_, ec);
  }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const std::string& id() const { return id_; }
  const fs::path& root() const { return root_; }
  fs::path bin() const { return root_ / "usr" / "bin"; }
  fs::path app() const { return bin() / "lumivale"; }
  fs::path updater() const { return bin() / "UpdateNix"; }
  fs::path appimage() const { return root_ / "restart.sh"; }
  fs::path restarted() const { return root_ / "restarted"; }
  fs::path record() const { return root_ / "updatenix-record"; }
  fs::path report() const { return root_ / "report"; }
  fs::path packages() const { return fs::path("/var/tmp/quaystep") / id_ / "packages"; }

  QuaystepLocatorConfig config() const {
    return {.appimage_path = appimage(),
            .update_path = updater(),
            .packages_dir = packages(),
            .manifest_file = bin() / "sq.version",
            .bin_dir = bin()};
  }

  // A full package app-<version>-full.nupkg of this tree's id, carrying an
  // AppImage (whose bytes `build` varies) as the updater wants it.
  fs::path add_package(const std::string& version, std::string name = {},
                       const std::string& build = {}) {
    if (name.empty()) name = "app-" + version + "-full.nupkg";
    fs::create_directories(packages());
    const fs::path path = packages() / name;
    write_or_fail(path, testing::full_package({.id = id_, .version = version},
                                              {{"lib/app/App.AppImage", "#!/bin/sh\n#" + build}}));
    return path;
  }

  std::vector<std::string> package_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(packages(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

 private:
  std::string id_;
  fs::path root_;
};

struct HostResult {
  pid_t pid = -1;
  int status = -1;  // exit status; -1 when the host did not exit normally
  std::vector<std::string> report;

  bool has(std::string_view line) const { return std::ranges::count(report, line) > 0; }
  // Report lines that start with `prefix`, in order.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : report) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
};

// Starts the tree's application with `args` and an environment cleared of
// the variables under test, plus `env` ("NAME=value" entries), and waits
// for it to end.
HostResult run_host(const InstallTree& tree, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("QUAYSTEP_") || text.starts_with("APPIMAGE=") ||
        text.starts_with("UPDATENIX_") || text.starts_with("APP_HOST_")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back("APPIMAGE=" + tree.appimage().string());
  environment.push_back("UPDATENIX_RECORD=" + tree.record().string());
  environment.push_back("APP_HOST_REPORT=" + tree.report().string());
  environment.insert(environment.end(), env.begin(), env.end());

  std::string program = tree.app().string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::error_code ec;
  fs::remove(tree.report(), ec);  // the host appends: one report per start

  HostResult result;
  if (::posix_spawn(&result.pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) !=
      0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(result.pid, &status, WNOHANG) != 0; });
  if (!ended) {
    ::kill(result.pid, SIGKILL);
    ::waitpid(result.pid, &status, 0);
    ADD_FAILURE() << "the host did not end";
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.report = read_lines(tree.report());
  return result;
}

std::string app_log(std::string_view level, std::string_view message) {
  return "log " + std::string(level) + " quaystep::app " + std::string(message);
}

std::vector<LogLine> app_lines(const testing::LogCapture& capture) {
  std::vector<LogLine> out;
  for (const LogLine& line : capture.lines()) {
    if (line.target == kTarget) out.push_back(line);
  }
  return out;
}

LogLine info(std::string message) { return {log::Level::Info, kTarget, std::move(message)}; }

// ---- Pure parts ------------------------------------------------------------

TEST(AppCallHook, CallsOnceWithTheVersionAndDestroysTheCallback) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::vector<std::string> seen;
  AppHookSlot slot = AppHook([&seen, token](const Version& version) {
    seen.push_back(to_string(version));
  });
  token.reset();  // the callback now holds the only reference
  ASSERT_FALSE(watch.expired());
  QuaystepApp::call_hook(slot, v("1.2.3-beta+b"));
  EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(watch.expired());
  QuaystepApp::call_hook(slot, v("9.9.9"));  // empty slot: nothing happens
  EXPECT_EQ(seen, std::vector<std::string>{"1.2.3-beta+b"});
}

TEST(AppDebugList, QuotesAndEscapesEachArgument) {
  struct Case {
    std::vector<std::string> items;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{""}, "[\"\"]"},
      {{"a", "b c"}, "[\"a\", \"b c\"]"},
      {{"say \"hi\"", "back\\slash", "tab\there"},
       "[\"say \\\"hi\\\"\", \"back\\\\slash\", \"tab\\there\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_list(c.items), c.expected);
  }
}

TEST(AppPendingPackage, GreatestNewerVersionLastAmongEquals) {
  struct Case {
    std::string installed;
    std::vector<std::string> listed;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"1.0.0", {}, std::nullopt},
      {"1.0.0", {"0.9.0", "1.0.0"}, std::nullopt},
      {"1.0.0", {"0.9.0", "1.0.0", "1.1.0", "1.2.0"}, 3},
      {"1.0.0", {"1.2.0", "1.1.0", "0.9.0"}, 0},
      {"1.0.0", {"1.2.0", "1.1.0", "1.2.0"}, 2},         // the last of equals
      {"1.0.0+a", {"1.0.0+b", "1.0.0"}, 0},              // build metadata breaks the tie
      {"1.0.0", {"1.0.0-rc.1", "1.0.0"}, std::nullopt},  // a pre-release is older
      {"1.0.0", {"1.0.1-rc.1", "1.0.0+x"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed + " of " + std::to_string(c.listed.size()));
    std::vector<std::pair<fs::path, Manifest>> packages;
    for (const std::string& version : c.listed) {
      packages.emplace_back(fs::path("/p") / version, Manifest{.version = v(version)});
    }
    EXPECT_EQ(find_pending_package(packages, Manifest{.version = v(c.installed)}), c.expected);
  }
}

// A package of another application id, newer or not, is never applied:
// the updater would refuse it, closing the application for nothing.
TEST(AppPendingPackage, OnlyPackagesOfTheInstalledIdCount) {
  const std::vector<std::pair<fs::path, Manifest>> packages = {
      {"/p/a", Manifest{.id = "App", .version = v("1.1.0")}},
      {"/p/b", Manifest{.id = "Other", .version = v("2.0.0")}},
      {"/p/c", Manifest{.id = "app", .version = v("3.0.0")}},
  };
  EXPECT_EQ(find_pending_package(packages, Manifest{.id = "App", .version = v("1.0.0")}), 0u);
  EXPECT_EQ(find_pending_package(packages, Manifest{.id = "Lone", .version = v("0.1.0")}),
            std::nullopt);
}

TEST(AppBuild, DefaultsAndSetters) {
  QuaystepApp app = QuaystepApp::build();
  EXPECT_TRUE(app.auto_apply());
  EXPECT_FALSE(app.locator_config().has_value());
  QuaystepLocatorConfig config;
  config.appimage_path = "/a";
  app.set_auto_apply(false).set_locator_config(config);
  EXPECT_FALSE(app.auto_apply());
  ASSERT_TRUE(app.locator_config().has_value());
  EXPECT_EQ(app.locator_config()->appimage_path, fs::path("/a"));
}

// ---- run() in this process ----------------------------------------------

// This test binary does not run from a usr/bin directory, so auto-location
// fails: run() logs it and returns before touching the environment.
TEST(AppRun, LocatorFailureIsLoggedAndEndsTheWork) {
  EnvGuard env;
  env.set("QUAYSTEP_FIRSTRUN", "");
  env.set("QUAYSTEP_RESTART", "1");
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(exe.string().find("/usr/bin/"), std::string::npos);
  testing::LogCapture capture;
  bool called = false;
  QuaystepApp app({"--flag"});
  app.set_first_run_hook([&](const Version&) { called = true; });
  app.run();
  const std::string error =
      Error::not_installed("Could not locate '/usr/bin/' in executable path " + exe.string())
          .debug_string();
  EXPECT_EQ(app_lines(capture),
            (std::vector<LogLine>{
                info("QuaystepApp: Running with args: [\"--flag\"]"),
                {log::Level::Error, kTarget, "QuaystepApp: Error loading manager/locator: " + error},
            }));
  EXPECT_FALSE(called);
  EXPECT_NE(std::getenv("QUAYSTEP_FIRSTRUN"), nullptr);
  EXPECT_NE(std::getenv("QUAYSTEP_RESTART"), nullptr);
}

TEST(AppRun, DebugModeRunsTheHookThenStartsNormally) {
  InstallTree tree("1.0.0");
  tree.add_package("0.9.0");
  tree.add_package("1.0.0");
  EnvGuard env;
  env.set("QUAYSTEP_DEBUG", "");
  env.unset("QUAYSTEP_FIRSTRUN");
  env.unset("QUAYSTEP_RESTART");
  testing::LogCapture capture;
  std::vector<std::string> calls;
  QuaystepApp app({"--QuaystepApp-Install", "1.2.3", "more"});
  app.set_locator_config(tree.config()).set_install_hook([&](const Version& version) {
    calls.push_back("install " + to_string(version));
  });
  app.run();
  EXPECT_EQ(calls, std::vector<std::string>{"install 1.2.3"});
  EXPECT_EQ(app_lines(capture),
            (std::vector<LogLine>{
                info("QuaystepApp: Running with args: [\"--QuaystepApp-Install\", \"1.2.3\", "
                     "\"more\"]"),
                info("QuaystepApp: Fast callback hook triggered."),
                {log::Level::Warn, kTarget,
                 "QuaystepApp: Debug mode enabled, not quitting for fast callback hook."},
                info("Removing old package: " +
                     debug_quote_path(tree.packages() / "app-0.9.0-full.nupkg")),
            }));
  EXPECT_EQ(tree.package_names(), std::vector<std::string>{"app-1.0.0-full.nupkg"});
  EXPECT_FALSE(fs::exists(tree.record()));  // nothing to apply
}

// First run and restart together, after an update that took; a damaged
// package is neither applied nor deleted; a second run in the same process
// calls nothing again.
TEST(AppRun, RestartedStartCleansUpAndCallsFirstRunThenRestarted) {
  InstallTree tree("1.2.0");
  for (const char* version : {"0.9.0", "1.0.0", "1.1.0", "1.2.0"}) tree.add_package(version);
  write_or_fail(tree.packages() / "app-0.1.0-full.nupkg", "not an archive");
  EnvGuard env;
  env.unset("QUAYSTEP_DEBUG");
  env.set("QUAYSTEP_FIRSTRUN", "");
  env.set("QUAYSTEP_RESTART", "true");
  testing::LogCapture capture;
  std::vector<std::string> calls;
  auto recorder = [&](std::string name) {
    return [&calls, name](const Version& version) {
      calls.push_back(name + " " + to_string(version));
    };
  };
  QuaystepApp app({});
  app.set_locator_config(tree.config())
      .set_restarted_hook(recorder("restarted"))
      .set_first_run_hook(recorder("first_run"));
  app.run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first_run 1.2.0", "restarted 1.2.0"}));
  EXPECT_EQ(std::getenv("QUAYSTEP_FIRSTRUN"), nullptr);
  EXPECT_EQ(std::getenv("QUAYSTEP_RESTART"), nullptr);
  EXPECT_EQ(app_lines(capture),
            (std::vector<LogLine>{
                info("QuaystepApp: Running with args: []"),
                info("Removing old package: " +
                     debug_quote_path(tree.packages() / "app-0.9.0-full.nupkg")),
                info("Removing old package: " +
                     debug_quote_path(tree.packages() / "app-1.0.0-full.nupkg")),
                info("Removing old package: " +
                     debug_quote_path(tree.packages() / "app-1.1.0-full.nupkg")),
            }));
  EXPECT_EQ(tree.package_names(),
            (std::vector<std::string>{"app-0.1.0-full.nupkg", "app-1.2.0-full.nupkg"}));
  EXPECT_FALSE(fs::exists(tree.record()));

  // The variables are gone, so a second run calls nothing even with a
  // callback registered again.
  app.set_restarted_hook(recorder("restarted again")).set_auto_apply(false);
  app.run();
  EXPECT_EQ(calls.size(), 2u);
}

TEST(AppRun, VariablesWithoutUtf8ValuesCountAsUnsetButAreRemoved) {
  InstallTree tree("1.0.0");
  EnvGuard env;
  env.set("QUAYSTEP_FIRSTRUN", "\xff");
  env.set("QUAYSTEP_RESTART", "ok\xc3");
  env.set("QUAYSTEP_UPDATE_FAILED", "4\xfe");
  testing::LogCapture capture;
  std::vector<std::string> calls;
  QuaystepApp app({});
  app.set_locator_config(tree.config())
      .set_first_run_hook([&](const Version&) { calls.push_back("first_run"); })
      .set_restarted_hook([&](const Version&) { calls.push_back("restarted"); });
  app.run();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(std::getenv("QUAYSTEP_FIRSTRUN"), nullptr);
  EXPECT_EQ(std::getenv("QUAYSTEP_RESTART"), nullptr);
  EXPECT_EQ(std::getenv("QUAYSTEP_UPDATE_FAILED"), nullptr);
  EXPECT_EQ(app_lines(capture),
            std::vector<LogLine>{info("QuaystepApp: Running with args: []")});
}

// The updater exists but cannot be started: the failure is logged, the
// pending package survives the clean-up and the callbacks still run.
TEST(AppRun, FailedApplyIsLoggedAndStartupGoesOn) {
  InstallTree tree("1.0.0");
  fs::permissions(tree.updater(), fs::perms::owner_read | fs::perms::owner_write);
  for (const char* version : {"0.9.0", "1.0.0", "1.2.0"}) tree.add_package(version);
  EnvGuard env;
  env.set("QUAYSTEP_FIRSTRUN", "1");
  env.unset("QUAYSTEP_RESTART");
  testing::LogCapture capture;
  std::vector<std::string> calls;
  QuaystepApp app({"x"});
  app.set_locator_config(tree.config()).set_first_run_hook([&](const Version& version) {
    calls.push_back(to_string(version));
  });
  app.run();
  const std::vector<LogLine> lines = app_lines(capture);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, log::Level::Error);
  EXPECT_TRUE(lines[1].message.starts_with(
      "QuaystepApp: Error applying pending updates on startup: Io("))
      << lines[1].message;
  EXPECT_EQ(lines[2], info("Removing old package: " +
                           debug_quote_path(tree.packages() / "app-0.9.0-full.nupkg")));
  EXPECT_EQ(tree.package_names(),
            (std::vector<std::string>{"app-1.0.0-full.nupkg", "app-1.2.0-full.nupkg"}));
  EXPECT_EQ(calls, std::vector<std::string>{"1.0.0"});
}

TEST(AppRun, AutoApplyOffKeepsThePendingPackage) {
  InstallTree tree("1.0.0");
  for (const char* version : {"0.9.0", "1.1.0", "1.2.0"}) tree.add_package(version);
  EnvGuard env;
  env.unset("QUAYSTEP_RESTART");
  QuaystepApp app({});
  app.set_locator_config(tree.config()).set_auto_apply(false);
  app.run();
  EXPECT_EQ(tree.package_names(), std::vector<std::string>{"app-1.2.0-full.nupkg"});
  EXPECT_FALSE(fs::exists(tree.record()));
}

// ---- run() in a started application ---------------------------------------

// Fast hooks end the process with status 0 before the install is looked
// up: this tree has no updater, so a lookup would log an error.
TEST(AppHost, FastHooksEndTheProcessBeforeAnyLookup) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> hooks;  // expected "hook" lines
  };
  const Case cases[] = {
      {{"--quaystepapp-install", "1.2.3"}, {"APP_HOST_HOOKS=none"}, {}},
      {{"--quaystepapp-install", "1.2.3"}, {}, {"hook install 1.2.3"}},
      {{"--QUAYSTEPAPP-UPDATED", "2.0.0-rc.1", "tail"}, {}, {"hook updated 2.0.0-rc.1"}},
      {{"--quaystepapp-obsolete", "0.1.0+b"}, {}, {"hook obsolete 0.1.0+b"}},
      {{"--quaystepapp-uninstall", "v1.0"}, {}, {}},  // not a version: no call
      {{"--quaystepapp-uninstall", "3.0.0"}, {"QUAYSTEP_DEBUG=\xff"}, {"hook uninstall 3.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_list(c.args));
    InstallTree tree("1.0.0", /*with_updater=*/false);
    const HostResult result = run_host(tree, c.args, c.env);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> expected = {
        app_log("INFO", "QuaystepApp: Running with args: " + debug_list(c.args)),
        app_log("INFO", "QuaystepApp: Fast callback hook triggered.")};
    expected.insert(expected.end(), c.hooks.begin(), c.hooks.end());
    EXPECT_EQ(result.report, expected);
  }
}

TEST(AppHost, ArgumentsComeFromTheCommandLineAsGiven) {
  InstallTree tree("1.0.0", /*with_updater=*/false);
  const std::vector<std::string> args = {"", "y z", "caf\xc3\xa9", "bad\xff", "--quaystepapp-x"};
  const HostResult result = run_host(tree, args);
  EXPECT_EQ(result.status, 3);
  ASSERT_FALSE(result.report.empty());
  EXPECT_EQ(result.report[0],
            app_log("INFO", "QuaystepApp: Running with args: [\"\", \"y z\", \"caf\xc3\xa9\", "
                            "\"bad\\xFF\", \"--quaystepapp-x\"]"));
}

TEST(AppHost, HookFlagWithoutVersionStartsNormally) {
  InstallTree tree("1.0.0");
  const HostResult result = run_host(tree, {"--quaystepapp-uninstall"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.starting("log INFO quaystep::app"),
            std::vector<std::string>{app_log(
                "INFO", "QuaystepApp: Running with args: [\"--quaystepapp-uninstall\"]")});
  EXPECT_TRUE(result.starting("hook").empty());
  EXPECT_TRUE(result.has("returned"));
  EXPECT_TRUE(result.starting("log ERROR").empty());
}

// The whole road of a pending package: the updater gets the "apply" command
// line for the newest package with this process's arguments, waits for it
// to end with status 0, installs, and starts the AppImage again.
TEST(AppHost, PendingPackageIsAppliedAndTheApplicationRestarted) {
  InstallTree tree("1.0.0");
  for (const char* version : {"0.9.0", "1.0.0", "1.1.0", "1.2.0"}) tree.add_package(version);
  const HostResult result =
      run_host(tree, {"x", "y z"}, {"QUAYSTEP_FIRSTRUN=", "APP_HOST_HOOKS=none"});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.has("returned"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(tree.restarted()); }));
  const std::string package = (tree.packages() / "app-1.2.0-full.nupkg").string();
  EXPECT_EQ(read_lines(tree.record()),
            std::vector<std::string>{"apply\t--package\t" + package + "\t--waitPid\t" +
                                     std::to_string(result.pid) + "\t--root\t" +
                                     tree.appimage().string() + "\t--packageDir\t" +
                                     tree.packages().string() + "\t--id\t" + tree.id() +
                                     "\t--\tx\ty z"});
  EXPECT_EQ(read_lines(tree.restarted()),
            (std::vector<std::string>{"arg x", "arg y z", "restart true"}));
  EXPECT_EQ(read_current_manifest(tree.bin() / "sq.version").value().version, v("1.2.0"));
  // The process ended before the clean-up.
  EXPECT_EQ(tree.package_names().size(), 4u);
}

// The start after an update that took: the new version is installed.
TEST(AppHost, RestartedStartDeletesOldPackagesAndCallsHooksInOrder) {
  InstallTree tree("1.2.0");
  for (const char* version : {"0.9.0", "1.0.0", "1.1.0", "1.2.0"}) tree.add_package(version);
  const HostResult result =
      run_host(tree, {"a"}, {"QUAYSTEP_RESTART=true", "QUAYSTEP_FIRSTRUN="});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.starting("log INFO quaystep::app Removing"),
            (std::vector<std::string>{
                app_log("INFO", "Removing old package: " +
                                    debug_quote_path(tree.packages() / "app-0.9.0-full.nupkg")),
                app_log("INFO", "Removing old package: " +
                                    debug_quote_path(tree.packages() / "app-1.0.0-full.nupkg")),
                app_log("INFO", "Removing old package: " +
                                    debug_quote_path(tree.packages() / "app-1.1.0-full.nupkg")),
            }));
  EXPECT_EQ(result.starting("hook"),
            (std::vector<std::string>{"hook first_run 1.2.0", "hook restarted 1.2.0"}));
  EXPECT_TRUE(result.has("env QUAYSTEP_FIRSTRUN absent"));
  EXPECT_TRUE(result.has("env QUAYSTEP_RESTART absent"));
  EXPECT_TRUE(result.starting("log ERROR").empty());
  EXPECT_EQ(tree.package_names(), std::vector<std::string>{"app-1.2.0-full.nupkg"});
  EXPECT_FALSE(fs::exists(tree.record()));
}

// An AppImage whose own manifest is older than its package says would be
// applied on every start. The start after its apply sees the old version
// still installed: it applies and deletes nothing, and neither does any
// later start with that same file; another package is applied as usual.
TEST(AppHost, PackageThatDidNotTakeIsNotAppliedAgain) {
  struct Case {
    const char* name;
    std::function<fs::path(InstallTree&)> offer;  // what a later download brings
  };
  const Case cases[] = {
      {"a newer package", [](InstallTree& t) { return t.add_package("1.2.0"); }},
      {"the same name, other bytes",
       [](InstallTree& t) { return t.add_package("1.1.0", {}, "rebuilt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree("1.0.0");
    tree.add_package("0.9.0");
    const std::string stuck = debug_quote_path(tree.add_package("1.1.0"));
    const HostResult restarted = run_host(tree, {}, {"QUAYSTEP_RESTART=true"});
    EXPECT_EQ(restarted.status, 3);
    EXPECT_EQ(restarted.starting("log ERROR"),
              std::vector<std::string>{app_log(
                  "ERROR", "QuaystepApp: The update to 1.1.0 did not take: the restarted "
                           "application is still version 1.0.0. " +
                               stuck + " is neither applied again nor deleted.")});
    EXPECT_EQ(restarted.starting("hook"), std::vector<std::string>{"hook restarted 1.0.0"});
    EXPECT_EQ(tree.package_names(),
              (std::vector<std::string>{".updateNotTaken", "app-0.9.0-full.nupkg",
                                        "app-1.1.0-full.nupkg"}));

    for (int start = 0; start < 2; ++start) {
      const HostResult later = run_host(tree, {}, {"APP_HOST_HOOKS=none"});
      EXPECT_EQ(later.status, 3);  // returned: nothing was applied
      EXPECT_EQ(later.starting("log ERROR"),
                std::vector<std::string>{app_log(
                    "ERROR", "QuaystepApp: Not applying " + stuck +
                                 " again: an earlier start applied it and version 1.0.0 stayed "
                                 "installed.")});
    }
    EXPECT_FALSE(fs::exists(tree.record()));

    const fs::path offered = c.offer(tree);
    const HostResult applied = run_host(tree, {}, {"APP_HOST_HOOKS=none"});
    EXPECT_EQ(applied.status, 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(tree.restarted()); }));
    EXPECT_TRUE(read_file(tree.record()).starts_with("apply\t--package\t" + offered.string()))
        << read_file(tree.record());
  }
}

// After a failed apply the old version starts with the updater's status:
// nothing is applied in that start, hence no loop, and nothing reports a
// restart. A package the updater found unusable (status 2) stays skipped;
// after any other failure (a full disk, say) the next start tries again.
TEST(AppHost, FailedApplyIsReportedAndNotRepeatedInThatStart) {
  struct Case {
    const char* status;
    bool tried_again;
  };
  const Case cases[] = {{"4", true}, {"2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    InstallTree tree("1.0.0");
    tree.add_package("0.9.0");
    tree.add_package("1.1.0");
    const HostResult failed =
        run_host(tree, {}, {std::string("QUAYSTEP_UPDATE_FAILED=") + c.status});
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.starting("log ERROR"),
              std::vector<std::string>{app_log(
                  "ERROR", std::string("QuaystepApp: The updater could not install the update "
                                       "(exit status \"") +
                               c.status + "\"); version 1.0.0 runs on.")});
    EXPECT_TRUE(failed.starting("hook").empty());
    EXPECT_TRUE(failed.has("env QUAYSTEP_UPDATE_FAILED absent"));
    EXPECT_FALSE(fs::exists(tree.record()));
    std::vector<std::string> kept = {"app-1.1.0-full.nupkg"};
    if (!c.tried_again) kept.insert(kept.begin(), ".updateNotTaken");
    EXPECT_EQ(tree.package_names(), kept);

    const HostResult next = run_host(tree, {}, {"APP_HOST_HOOKS=none"});
    EXPECT_EQ(next.status, c.tried_again ? 0 : 3);
    if (c.tried_again) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(tree.restarted()); }));
    }
    EXPECT_EQ(fs::exists(tree.record()), c.tried_again);
  }
}

TEST(AppHost, NothingNewerMeansNothingApplied) {
  InstallTree tree("1.0.0");
  tree.add_package("0.9.0");
  tree.add_package("1.0.0");
  const HostResult result = run_host(tree, {});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(result.starting("hook").empty());
  EXPECT_EQ(tree.package_names(), std::vector<std::string>{"app-1.0.0-full.nupkg"});
  EXPECT_FALSE(fs::exists(tree.record()));
}

}  // namespace
}  // namespace quaystep
