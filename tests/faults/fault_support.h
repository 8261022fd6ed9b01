// tests/faults/fault_support.h
//
// Support shared by the fault tests (header only): the seed of a test's
// random choices, a gate that holds a server thread until the test opens
// it, a server for one release whose package responses the test shapes,
// checks of what a download left in the packages directory, and the
// download host run as a child process. Gate and ReleaseServer are used
// from the test's thread and the server's threads at once; everything else
// belongs to the thread that calls it.
#ifndef TESTS_FAULTS_FAULT_SUPPORT_H_
#define TESTS_FAULTS_FAULT_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "base/misc.h"
#include "engine/sources.h"
#include "testing/http_server.h"

namespace quaystep::fault_test {

namespace fs = std::filesystem;

// How long any wait of these tests may last before it counts as a hang.
inline constexpr std::chrono::seconds kBound{30};

inline constexpr std::string_view kFeedName = "releases.stable.json";

// The seed of a test's random choices: QUAYSTEP_FAULT_SEED when set (to
// replay a failure), else a fresh one.
inline std::uint32_t trial_seed() {
  if (const char* text = std::getenv("QUAYSTEP_FAULT_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// For SCOPED_TRACE, so that every failure says how to replay it.
inline std::string seed_note(std::uint32_t seed) {
  return "replay with QUAYSTEP_FAULT_SEED=" + std::to_string(seed);
}

// A uniform draw from [low, high].
inline std::size_t draw(std::mt19937& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// While alive, retry_io retries without pausing, so that a failure that
// lasts through every attempt is reported at once.
class NoRetryPauses {
 public:
  NoRetryPauses() { set_retry_sleeper([](std::chrono::milliseconds) {}); }
  ~NoRetryPauses() { set_retry_sleeper(nullptr); }
  NoRetryPauses(const NoRetryPauses&) = delete;
  NoRetryPauses& operator=(const NoRetryPauses&) = delete;
};

// Closed until open() is called; then open for good.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // True once open; false when `timeout` ran out first.
  bool wait(std::chrono::milliseconds timeout = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Serves one release of manager_test::DeltaRelease: its feed whole, and
// the full package and both deltas through the test's responder (whole
// when there is none); 404 for anything else.
class ReleaseServer {
 public:
  // Writes the whole response for the package `name` whose bytes are `body`.
  using Responder = std::function<void(testing::HttpConnection&, const std::string& name,
                                       const std::string& body)>;

  explicit ReleaseServer(const manager_test::DeltaRelease& release)
      : files_{{release.target.FileName, release.target_bytes},
               {release.d1.FileName, release.d1_bytes},
               {release.d2.FileName, release.d2_bytes}},
        feed_(manager_test::feed_json({release.target, release.d1, release.d2})),
        server_([this](testing::HttpConnection& c) { serve(c); }) {}

  void set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::string base_url() const { return server_.origin() + "/"; }
  // How often the file `name` was asked for.
  int requests_for(std::string_view name) const {
    int count = 0;
    for (const std::string& target : server_.targets()) {
      count += target.substr(0, target.find('?')) == "/" + std::string(name);
    }
    return count;
  }

 private:
  void serve(testing::HttpConnection& connection) {
    const std::string& target = connection.target();
    const std::string name = target.substr(1, target.find('?') - 1);
    if (name == kFeedName) {
      connection.send(testing::http_response(200, feed_));
      return;
    }
    const auto file = files_.find(name);
    if (file == files_.end()) {
      connection.send(testing::http_response(404, ""));
      return;
    }
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      responder = responder_;
    }
    if (responder) {
      responder(connection, name, file->second);
    } else {
      connection.send(testing::http_response(200, file->second));
    }
  }

  const std::map<std::string, std::string> files_;
  const std::string feed_;
  std::mutex mutex_;
  Responder responder_;
  testing::LocalHttpServer server_;  // last: its threads use the members above
};

// A head announcing `length` body bytes, or no length (the body then ends
// where the connection does).
inline std::string head_for(std::optional<std::size_t> length) {
  std::vector<std::string> headers = {"Connection: close"};
  if (length) headers.push_back("Content-Length: " + std::to_string(*length));
  return testing::http_head(200, headers);
}

// Sends `body` in pieces of at most `piece` bytes; before each piece
// `allow(offset, wanted)` says how many of its bytes may go now, and 0 ends
// the body there (the connection is then cut). The number of bytes sent.
inline std::size_t send_paced(testing::HttpConnection& connection, std::string_view body,
                              const std::function<std::size_t(std::size_t, std::size_t)>& allow,
                              std::size_t piece = 4096) {
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::size_t wanted = std::min(piece, body.size() - offset);
    const std::size_t allowed = std::min(wanted, allow(offset, wanted));
    if (allowed == 0 || !connection.send(body.substr(offset, allowed))) break;
    offset += allowed;
  }
  return offset;
}

// verify_package_checksum as an assertion that says why it failed.
inline ::testing::AssertionResult package_verifies(const fs::path& path,
                                                   const QuaystepAsset& asset) {
  Result<void> verified = verify_package_checksum(path, asset);
  if (verified) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << verified.error().to_string();
}

// Every file in `dir` named like a package is one of `assets` and verifies
// against it: a package name must only ever stand for a complete package.
inline ::testing::AssertionResult packages_verify(const fs::path& dir,
                                                  const std::vector<QuaystepAsset>& assets) {
  for (const std::string& name : manager_test::listing(dir)) {
    if (!name.ends_with(".nupkg")) continue;
    const auto asset = std::ranges::find(assets, name, &QuaystepAsset::FileName);
    if (asset == assets.end()) return ::testing::AssertionFailure() << "unknown package " << name;
    if (::testing::AssertionResult verified = package_verifies(dir / name, *asset); !verified) {
      return verified;
    }
  }
  return ::testing::AssertionSuccess();
}

// The names in `after` that were not in `before`, other than partial
// downloads and the lock file (made by the first download, kept for good).
inline std::vector<std::string> new_files_besides_partials(const std::set<std::string>& before,
                                                           const std::set<std::string>& after) {
  std::vector<std::string> found;
  for (const std::string& name : after) {
    if (before.contains(name) || name.ends_with(".partial") || name == ".quaystep_lock") continue;
    found.push_back(name);
  }
  return found;
}

// Starts the download host on the tree at `root` and the server at
// `base_url`, its standard output going to `output`. The child's pid, or -1.
inline pid_t spawn_download_host(const fs::path& root, const std::string& base_url,
                                 const fs::path& output) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = QUAYSTEP_FAULT_HOST;
  std::string root_text = root.native();
  std::string url = base_url;
  char* argv[] = {program.data(), root_text.data(), url.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, ::environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child `pid` to end and reaps it; its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace quaystep::fault_test

#endif  // TESTS_FAULTS_FAULT_SUPPORT_H_
