// The update API end to end: api_e2e_host, copied into a temporary install
// tree beside the stand-in updater, loads libquaystep_flutter.so, talks to
// its own loopback update server and prints what it observed; these tests
// start it and check its lines, its exit status and what the updater did.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/misc.h"
#include "format/signature.h"
#include "testing/package_builder.h"
#include "testing/files.h"

extern char** environ;

namespace quaystep {
namespace {

namespace fs = std::filesystem;

constexpr const char kNotInitialized[] =
    "error Quaystep not initialized. Call initializeQuaystep() first.";

using testing::read_file;

void write_file(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(testing::write_file(path, bytes).has_value()) << path;
}

// For what the updater, a separate process, does: it gives no event to wait on.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Bytes that do not compress, so the package is big enough for several
// progress steps.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

struct HostRun {
  int status = -1;  // exit status, or -1 when not exited normally
  std::map<std::string, std::string> lines;
  std::string output;
  std::string errors;
};

// root/usr/bin: the host, UpdateNix and sq.version (installed 1.0.0).
// root/site: what the host's server offers. root/app.AppImage: started by
// the updater after an applied update, it writes root/restarted.
class ApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    id_ = "E2eApp" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::string pattern = (fs::temp_directory_path() / "api_e2e.XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    bin_ = root_ / "usr" / "bin";
    site_ = root_ / "site";
    packages_ = fs::path("/var/tmp/quaystep") / id_ / "packages";
    fs::create_directories(bin_);
    fs::create_directories(site_);
    fs::copy_file(QUAYSTEP_E2E_HOST, bin_ / "api_e2e_host");
    fs::copy_file(QUAYSTEP_UPDATENIX_PATH, bin_ / "UpdateNix");
    write_file(bin_ / "sq.version", testing::manifest_xml(fields("1.0.0")));
    write_file(root_ / "app.AppImage",
               "#!/bin/sh\nenv > \"$(dirname \"$0\")/restarted.tmp\"\n"
               "mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted\"\n");
    fs::permissions(root_ / "app.AppImage", fs::perms::owner_all, fs::perm_options::add);
    feed("stable", "1.1.0");
    feed("current", "1.0.0");
    feed("older", "0.9.0");
    feed("broken", "1.1.0", true);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(packages_.parent_path(), ec);
  }

  testing::ManifestFields fields(const std::string& version) const {
    testing::ManifestFields f;
    f.id = id_;
    f.version = version;
    f.channel = "stable";
    return f;
  }

  std::string package_name(const std::string& version) const {
    return id_ + "-" + version + "-full.nupkg";
  }

  // releases.CHANNEL.json naming one full package of `version`, served too.
  // With `bad_digest` the SHA256 named is wrong, so the download fails.
  void feed(const std::string& channel, const std::string& version, bool bad_digest = false) {
    const fs::path package = site_ / package_name(version);
    write_file(package, testing::full_package(
                            fields(version), {{"lib/app/App.AppImage", noise(256 * 1024),
                                               testing::Compression::Stored}}));
    auto digests = calculate_sha1_sha256(package);
    ASSERT_TRUE(digests.has_value());
    const std::string sha256 = bad_digest ? std::string(64, '0') : digests->second;
    write_file(site_ / ("releases." + channel + ".json"),
               R"({"Assets":[{"PackageId":")" + id_ + R"(","Version":")" + version +
                   R"(","Type":"Full","FileName":")" + package_name(version) +
                   R"(","SHA1":")" + digests->first + R"(","SHA256":")" + sha256 +
                   R"(","Size":)" + std::to_string(fs::file_size(package)) + "}]}");
  }

  // Runs the host's scenario to its end, in an environment of our choosing.
  HostRun run(const std::string& scenario, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("QUAYSTEP_") || entry.starts_with("APPIMAGE=") ||
          entry.starts_with("UPDATENIX_")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("APPIMAGE=" + (root_ / "app.AppImage").string());
    env.push_back("UPDATENIX_RECORD=" + record().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string host = (bin_ / "api_e2e_host").string();
    const std::string out = (root_ / "out.txt").string();
    const std::string err = (root_ / "err.txt").string();

    std::vector<char*> argv = {const_cast<char*>(host.c_str()),
                               const_cast<char*>(scenario.c_str()),
                               const_cast<char*>(site_.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    HostRun result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.output = read_file(out);
    result.errors = read_file(err);
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      result.lines.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return result;
  }

  fs::path record() const { return root_ / "record.txt"; }

  // The updater's "apply" line for the 1.1.0 package and the host's pid.
  std::string apply_line(const HostRun& run, std::initializer_list<const char*> options) const {
    std::string line = "apply\t--package\t" + (packages_ / package_name("1.1.0")).string() +
                       "\t--waitPid\t" + run.lines.at("pid");
    for (const char* option : options) line += std::string("\t") + option;
    return line + "\t--root\t" + (root_ / "app.AppImage").string() + "\t--packageDir\t" +
           packages_.string() + "\t--id\t" + id_ + "\n";
  }

  bool installed(const std::string& version) const {
    return read_file(bin_ / "sq.version").find("<version>" + version + "</version>") !=
           std::string::npos;
  }

  std::string id_;
  fs::path root_, bin_, site_, packages_;
};

TEST_F(ApiEndToEnd, EveryFunctionBeforeInitialisationAnswersNotInitialized) {
  const HostRun r = run("uninitialised");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  for (const char* function : {"current_version", "is_update_available", "get_latest_update_info",
                               "update_and_exit", "update_and_restart", "wait_exit_then_update"}) {
    EXPECT_EQ(r.lines.at(function), kNotInitialized) << function;
  }
  // The stream is closed, and nothing else, before the reply arrives.
  EXPECT_EQ(r.lines.at("with_progress"), std::string(kNotInitialized) + " | closed");
  EXPECT_EQ(r.lines.at("init_app"), "ok");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ApiEndToEnd, QueriesUseTheFirstConfigurationAndTheOverrides) {
  const HostRun r = run("queries");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  const std::pair<const char*, const char*> expected[] = {
      {"init", "ok"},
      {"init same url", "ok"},
      {"init other url", "error Quaystep is already initialized with a different URL"},
      {"current_version", "ok 1.0.0"},
      // The second init's channel "missing" and downgrade were discarded.
      {"available", "ok true"},
      {"available current", "ok false"},
      {"available missing", "error Network"},
      {"available older", "ok false"},
      {"available older downgrade", "ok true"},
      {"info", "ok some 1.1.0"},
      {"info current", "ok none"},
      {"update_and_exit current", "ok"},
      {"still running", "ok 1.0.0"},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(r.lines.contains(key)) << key << "\n" << r.output << r.errors;
    EXPECT_EQ(r.lines.at(key), value) << key;
  }
  EXPECT_FALSE(fs::exists(record()));  // nothing was applied
}

TEST_F(ApiEndToEnd, EngineLinesReachStandardErrorOnlyWhenAsked) {
  EXPECT_EQ(run("queries").errors, "");
  const HostRun r = run("queries", {"QUAYSTEP_LOG=info"});
  EXPECT_EQ(r.lines.at("available"), "ok true");
  EXPECT_NE(r.errors.find("INFO quaystep::manager: Found newer remote release available (1.0.0 "
                          "-> 1.1.0).\n"),
            std::string::npos)
      << r.errors;
  EXPECT_EQ(r.errors.find("DEBUG "), std::string::npos) << r.errors;
}

TEST_F(ApiEndToEnd, ProgressIsForwardedWhileTheDownloadRuns) {
  const HostRun r = run("progress");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("init"), "ok");
  EXPECT_EQ(r.lines.at("up to date"), "ok none | closed");
  // A failed download keeps the values already posted, then closes.
  const std::string failed = r.lines.at("failed download");
  EXPECT_TRUE(failed.starts_with("error Checksum")) << failed;
  EXPECT_TRUE(failed.ends_with(" 95 100 closed")) << failed;
  // The first value arrived while the server still held half the package.
  const std::string during = r.lines.at("during download");
  ASSERT_NE(during, "nothing") << r.output << r.errors;
  const int first = std::atoi(during.c_str());
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 50);
  // The rest, ascending, and the closing message were all posted before the reply.
  const std::string download = r.lines.at("download");
  ASSERT_TRUE(download.starts_with("ok some 1.1.0 | ")) << download;
  ASSERT_TRUE(download.ends_with(" 100 closed")) << download;
  std::istringstream values(download.substr(16));
  int last = first;
  for (std::string value; values >> value && value != "closed";) {
    EXPECT_GT(std::stoi(value), last) << download;
    last = std::stoi(value);
  }
  EXPECT_TRUE(fs::exists(packages_ / package_name("1.1.0")));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ApiEndToEnd, WaitExitThenUpdateStartsTheUpdaterSilentlyWithoutRestart) {
  const HostRun r = run("wait_exit");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("wait_exit_then_update"), "ok");
  EXPECT_EQ(r.lines.at("current_version"), "ok 1.0.0");  // the process went on
  ASSERT_TRUE(wait_until([&] { return installed("1.1.0"); })) << read_file(record());
  EXPECT_EQ(read_file(record()), apply_line(r, {"--silent", "--norestart"}));
  EXPECT_FALSE(fs::exists(root_ / "restarted"));
}

// An install holding a trusted key: the signed channel answers as before
// through the exports, an unsigned one with the rejection's text.
TEST_F(ApiEndToEnd, WithTrustedKeysOnlySignedFeedsAreAnswered) {
  PrivateKey key;
  key.seed.fill(0x5a);
  write_file(bin_ / std::string(kTrustedKeysFileName), format_public_key(*public_key_of(key)));
  const fs::path stable = site_ / "releases.stable.json";
  std::string signed_feed = read_file(stable);
  signed_feed.pop_back();  // the closing brace
  signed_feed += R"(,"Expires":"2099-01-01T00:00:00Z","Serial":1,"Channel":"stable",)";
  signed_feed += "\"PackageId\":\"" + id_ + "\"}";
  write_file(stable, signed_feed);
  write_file(site_ / "releases.stable.json.sig", format_signature(*sign_message(signed_feed, key)));

  const HostRun r = run("queries");
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("available"), "ok true");
  EXPECT_EQ(r.lines.at("info"), "ok some 1.1.0");
  EXPECT_TRUE(r.lines.at("available current")
                  .starts_with("error Release feed rejected: its signature could not be fetched: "
                               "Network error: Http error: "))
      << r.lines.at("available current");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ApiEndToEnd, UpdateAndRestartEndsTheProcessWhileOtherCallsRun) {
  const HostRun r = run("restart@1");
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("init"), "ok");
  EXPECT_EQ(r.lines.at("call held"), "yes");  // still running when the process ended
  EXPECT_FALSE(r.lines.contains("update_and_restart answered")) << r.output;
  EXPECT_EQ(r.errors, "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "restarted"); }))
      << read_file(record());
  EXPECT_EQ(read_file(record()), apply_line(r, {}));
  EXPECT_TRUE(installed("1.1.0"));
  EXPECT_NE(read_file(root_ / "restarted").find("QUAYSTEP_RESTART="), std::string::npos);
}

TEST_F(ApiEndToEnd, CallsWithoutNetworkAnswerWhileEveryWorkerWaitsOnIt) {
  // Backtraces off: the held checks' error texts stay on one line.
  const HostRun r = run("blocked@1", {"QUAYSTEP_BACKTRACE=0"});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("init"), "ok");
  EXPECT_EQ(r.lines.at("calls held"), "yes");
  EXPECT_EQ(r.lines.at("current_version"), "ok 1.0.0");
  EXPECT_EQ(r.lines.at("init again"), "ok");
  EXPECT_EQ(r.lines.at("init_app"), "ok");
  // The pool stopped at its bound: the last check waited in the queue.
  EXPECT_EQ(r.lines.at("held at the server"), "16");
  for (const char* check : {"first check", "last check"}) {
    const std::string& line = r.lines.at(check);
    EXPECT_TRUE(line.starts_with("error Network error: Http error: http status: 404 for http"))
        << line;
    EXPECT_NE(line.find("/releases.slow.json?localVersion=1.0.0&id="), std::string::npos) << line;
  }
}

// Transfers stalled after their request hold workers, but not the calls
// behind them: on one processor, so the pool has to grow. (Also run in the
// ThreadSanitizer stage.)
TEST_F(ApiEndToEnd, HealthyCheckAnswersWhileOtherChecksStall) {
  const HostRun r = run("stalled@1", {"QUAYSTEP_BACKTRACE=0"});
  ASSERT_EQ(r.status, 0) << r.output << r.errors;
  EXPECT_EQ(r.lines.at("init"), "ok");
  EXPECT_EQ(r.lines.at("checks held"), "yes");
  EXPECT_EQ(r.lines.at("healthy check"), "ok true") << r.output << r.errors;
  const std::string not_found = "error Network error: Http error: http status: 404";
  EXPECT_EQ(r.lines.at("stalled checks"),
            not_found + " | " + not_found + " | " + not_found + " | " + not_found);
}

}  // namespace
}  // namespace quaystep
