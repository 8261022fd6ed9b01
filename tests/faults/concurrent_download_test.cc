// Several downloads of one release into one packages directory at once,
// from threads of this process and from other processes. The packages lock
// lets exactly one through; every other gets the lock's error, having
// touched nothing, and the one package verifies. The winner's package
// response is held at a gate until every loser has returned, so the outcome
// never depends on timing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

using fault_test::Gate;
using manager_test::listing;
namespace fs = std::filesystem;

enum class Kind { Thread, Process };

// What a contender ended with: nothing for success, else the error's kind
// name and text.
struct Ending {
  bool succeeded = false;
  std::string kind;
  std::string text;
};

// One download of the release: on a thread of this process, or in a run
// of the download host (which checks for the update itself first).
class Contender {
 public:
  Contender(Kind kind, const manager_test::InstallTree& tree, const std::string& base_url,
            const UpdateInfo& info, int number)
      : kind_(kind), output_(tree.root() / ("host" + std::to_string(number) + ".out")) {
    if (kind == Kind::Process) {
      pid_ = fault_test::spawn_download_host(tree.root(), base_url, output_);
      EXPECT_GT(pid_, 0) << "cannot start the host";
      return;
    }
    thread_ = std::thread([this, manager = manager_test::manager_for(tree, base_url), info] {
      result_ = manager.download_updates(info);
    });
  }

  ~Contender() {  // only reached unfinished when the test has already failed
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) fault_test::reap(pid_);
  }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  // Waits for the download to end.
  Ending finish() {
    if (kind_ == Kind::Thread) {
      thread_.join();
      if (result_) return {true, "", ""};
      return {false, std::string(error_kind_name(result_.error().kind())),
              result_.error().to_string()};
    }
    if (pid_ <= 0) return {false, "not started", ""};
    const int status = fault_test::reap(pid_);
    pid_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, "", ""};
    std::istringstream lines(manager_test::read_file(output_));
    Ending ending;
    std::getline(lines, ending.kind);
    std::getline(lines, ending.text);
    if (ending.kind.empty()) ending.kind = "host status " + std::to_string(status);
    return ending;
  }

 private:
  Kind kind_;
  fs::path output_;
  pid_t pid_ = -1;
  std::thread thread_;
  Result<void> result_;
};

TEST(ConcurrentDownload, OneProceedsAndTheOthersGetTheLockError) {
  struct Case {
    const char* name;
    Kind winner;
    std::vector<Kind> losers;
  };
  const Case cases[] = {
      {"a thread first", Kind::Thread, {Kind::Thread, Kind::Process, Kind::Process}},
      {"a process first", Kind::Process, {Kind::Process, Kind::Thread, Kind::Thread}},
  };
  const std::string lock_error = "IO error: Failed to lock file: " + std::string(std::strerror(EAGAIN)) +
                                 " (os error " + std::to_string(EAGAIN) + ")";
  const manager_test::DeltaRelease release;
  const std::string& package = release.target_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_test::InstallTree tree(manager_test::app_fields("1.0.0"));
    fault_test::ReleaseServer server(release);
    Gate winner_arrived, let_winner_go;
    server.set_responder([&](testing::HttpConnection& connection, const std::string&,
                             const std::string& body) {
      if (!connection.send(fault_test::head_for(body.size()))) return;
      const std::size_t half = body.size() / 2;
      connection.send(std::string_view(body).substr(0, half));
      winner_arrived.open();
      if (let_winner_go.wait()) connection.send(std::string_view(body).substr(half));
    });

    const UpdateManager manager = manager_test::manager_for(tree, server.base_url());
    Result<CheckOutcome> outcome = manager.check_for_updates();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
    const UpdateInfo info = std::get<UpdateFound>(*outcome).info;

    int number = 0;
    Contender winner(c.winner, tree, server.base_url(), info, number++);
    ASSERT_TRUE(winner_arrived.wait()) << "the first download never asked for the package";
    std::vector<std::unique_ptr<Contender>> losers;
    for (const Kind kind : c.losers) {
      losers.push_back(std::make_unique<Contender>(kind, tree, server.base_url(), info, number++));
    }
    for (std::size_t i = 0; i < losers.size(); ++i) {
      SCOPED_TRACE("loser " + std::to_string(i));
      const Ending ending = losers[i]->finish();
      EXPECT_FALSE(ending.succeeded);
      EXPECT_EQ(ending.kind, "Io");
      EXPECT_EQ(ending.text, lock_error);
    }
    // The losers wrote nothing: the partial file holds what the winner got.
    const std::string partial = manager_test::read_file(tree.packages() / "App-1.2.0-full.partial");
    EXPECT_TRUE(package.starts_with(partial));
    EXPECT_FALSE(fs::exists(tree.packages() / release.target.FileName));

    let_winner_go.open();
    const Ending won = winner.finish();
    EXPECT_TRUE(won.succeeded) << won.kind << ": " << won.text;
    EXPECT_EQ(server.requests_for(release.target.FileName), 1);
    EXPECT_TRUE(fault_test::package_verifies(tree.packages() / release.target.FileName, release.target));
    EXPECT_EQ(listing(tree.packages()),
              (std::set<std::string>{".betaId", ".quaystep_lock", release.target.FileName}));
  }
}

}  // namespace
}  // namespace quaystep
