// Download, verification and clean-up against a local HTTP server, real
// packages and the stand-in updater.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/lockfile.h"
#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "base/misc.h"
#include "base/text.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::asset_for;
using manager_test::drain;
using manager_test::feed_json;
using manager_test::InstallTree;
using manager_test::listing;
using manager_test::read_file;
using manager_test::TempDir;
using manager_test::write_file_or_die;
using testing::LogCapture;
using testing::LogLine;
namespace fs = std::filesystem;

// Must equal the log target of the manager code, because the checks below keep only the lines
// logged under it.
constexpr const char* kTarget = "quaystep::manager";

// Serves named files (and raw responses) from memory; 404 for the rest.
class PackageServer {
 public:
  // The handler captures this and reads responses_. Members are built in declaration order and
  // destroyed in reverse, so with server_ declared last the map and mutex exist before the server
  // starts and outlive it when it is destroyed.
  PackageServer() : server_([this](testing::HttpConnection& c) { serve(c); }) {}

  // Wraps the bytes in a 200 response, replacing whatever was stored under that name before.
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    responses_[name] = testing::http_response(200, bytes);
  }
  // Stores the response exactly as given, so a case can serve a malformed or cut-off reply, such
  // as a Content-Length larger than the body.
  void put_raw(const std::string& name, std::string response) {
    std::lock_guard lock(mutex_);
    responses_[name] = std::move(response);
  }
  // After this the name is answered with 404, which is how a missing delta is simulated.
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    responses_.erase(name);
  }
  // Ends with a slash so that an asset's file name can be appended directly.
  std::string base_url() const { return server_.origin() + "/"; }
  // How often a path (without query) was asked for.
  int requests_for(const std::string& name) const {
    // Counts every recorded target whose path before any '?' is "/" followed by the name, so
    // repeated requests across cases add up.
    int count = 0;
    for (const std::string& target : server_.targets()) {
      if (target.substr(0, target.find('?')) == "/" + name) ++count;
    }
    return count;
  }
  // Counts every request the server saw, including the feed, so a zero here means nothing at all
  // was fetched.
  std::size_t request_count() const { return server_.targets().size(); }

 private:
  void serve(testing::HttpConnection& connection) {
    const std::string target = connection.target();
    // The path without its leading slash and query: for "/a.nupkg?x" the '?' is at index 8, so
    // substr(1, 7) gives "a.nupkg". Without a '?' find returns npos, npos - 1 is huge, and substr
    // takes the rest of the target.
    const std::string name = target.substr(1, target.find('?') - 1);
    std::string response;
    {
      // The response is copied under the lock and sent after it is released, so a slow send never
      // holds up put or remove.
      std::lock_guard lock(mutex_);
      const auto it = responses_.find(name);
      // Unknown names, including removed ones, get a 404 with an empty body.
      response = it == responses_.end() ? testing::http_response(404, "") : it->second;
    }
    connection.send(response);
  }

  std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  testing::LocalHttpServer server_;
};

// Installed 1.0.0 with its full package as the base; the server offers the
// full 1.2.0 package and deltas 1.0.0 -> 1.1.0 -> 1.2.0.
class DownloadTest : public ::testing::Test {
 public:  // the case tables' lambdas work on the fixture
  // Called again by the fallback test for each case, so it must restore the same directory
  // contents each time. The no-op sleeper keeps the download's retries from waiting.
  void SetUp() override {
    set_retry_sleeper([](std::chrono::milliseconds) {});
    server_.put(target_.FileName, target_bytes_);
    server_.put(d1_.FileName, release_.d1_bytes);
    server_.put(d2_.FileName, release_.d2_bytes);

    // The base package and the two packages below are all on the clean-up list a download takes
    // before it fetches anything, so every successful download is expected to remove them.
    write_file_or_die(packages() / "App-1.0.0-full.nupkg", base_bytes_);
    write_file_or_die(packages() / "App-0.9.0-full.nupkg", manager_test::full_package_bytes("0.9.0"));
    write_file_or_die(packages() / "Old-0.1.0-full.partial", "stale");
  }
  // Puts back the default sleeper so that other tests get real retry delays.
  void TearDown() override { set_retry_sleeper(nullptr); }

  fs::path packages() const { return tree_.packages(); }
  fs::path final_path() const { return packages() / target_.FileName; }

  // A fresh manager on the same install tree and server each call; a case that removes the updater
  // must build it before that happens.
  UpdateManager manager() { return manager_test::manager_for(tree_, server_.base_url()); }

  UpdateInfo delta_update() { return manager_test::delta_update(packages(), release_); }

  // The last line of each updater run, as the updater saw its arguments.
  std::vector<std::string> recorded_runs() const {
    // The recording updater appends one line per run with its arguments separated by tabs, so each
    // element is one run.
    std::vector<std::string> runs;
    std::istringstream in(read_file(tree_.record_file()));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // tree_ and server_ come first; release_ must be declared before the references below, which are
  // bound to its members during construction.
  InstallTree tree_{app_fields("1.0.0")};
  PackageServer server_;
  const manager_test::DeltaRelease release_;
  const std::string& base_bytes_ = release_.base_bytes;
  const std::string& target_bytes_ = release_.target_bytes;
  const QuaystepAsset& target_ = release_.target;
  const QuaystepAsset& d1_ = release_.d1;
  const QuaystepAsset& d2_ = release_.d2;
};

// The whole delta way: check, fetch both deltas, rebuild through the updater, verify, rename, then
// clean up.
TEST_F(DownloadTest, DeltaWayRebuildsTheReleaseAndCleansUp) {
  tree_.wrap_updater();
  server_.put("releases.stable.json", feed_json({target_, d1_, d2_}));
  const UpdateManager m = manager();
  Result<CheckOutcome> outcome = m.check_for_updates();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
  const UpdateInfo info = std::get<UpdateFound>(*outcome).info;
  ASSERT_EQ(info.DeltaAssets.size(), 2u);

  // The receiver stays with the test while the sender is moved into download_updates; drain
  // collects whatever was sent.
  auto [sender, receiver] = make_progress_channel();
  LogCapture capture(log::Level::Debug);
  Result<void> done = m.download_updates(info, std::move(sender));
  ASSERT_TRUE(done) << done.error().to_string();

  // With 2 deltas the loop sends 0/2*70 = 0 after the first delta and 1/2*70 = 35 after the
  // second, then 70 before the patch and 100 once the rebuilt package is verified.
  EXPECT_EQ(drain(receiver), (std::vector<std::int16_t>{0, 35, 70, 100}));
  EXPECT_EQ(read_file(final_path()), target_bytes_);
  // The full package was never requested, so the final file can only have come from the rebuild.
  EXPECT_EQ(server_.requests_for(target_.FileName), 0);
  const fs::path partial = packages() / "App-1.2.0-full.partial";
  const std::string d1_file = (packages() / d1_.FileName).native();
  const std::string d2_file = (packages() / d2_.FileName).native();
  // One run only, with arguments in the order the manager builds them: patch, --old base, --output
  // partial, then one --delta pair per delta in feed order.
  EXPECT_EQ(recorded_runs(),
            std::vector<std::string>{"patch\t--old\t" + (packages() / "App-1.0.0-full.nupkg").native() +
                                     "\t--output\t" + partial.native() + "\t--delta\t" + d1_file +
                                     "\t--delta\t" + d2_file});
  // The base, the older package, the stale partial and both deltas are all gone; the deltas go
  // with the *-delta.nupkg glob that runs after the rename.
  EXPECT_EQ(listing(packages()),
            (std::set<std::string>{".betaId", ".quaystep_lock", "App-1.2.0-full.nupkg"}));

  const auto quoted = [](const fs::path& p) { return "'" + debug_quote_path(p) + "'"; };
  // Deletions follow the list's order: the sorted *.nupkg matches taken before the download
  // (0.9.0, then 1.0.0; the deltas were not there yet), then *.partial, and last the *-delta.nupkg
  // matches added after the rename.
  const std::vector<LogLine> expected = {
      {log::Level::Info, kTarget, "Beginning delta update process."},
      {log::Level::Info, kTarget, "Downloading delta package: 'App-1.1.0-delta.nupkg'"},
      {log::Level::Debug, kTarget, "Successfully downloaded file: 'App-1.1.0-delta.nupkg'"},
      {log::Level::Info, kTarget, "Downloading delta package: 'App-1.2.0-delta.nupkg'"},
      {log::Level::Debug, kTarget, "Successfully downloaded file: 'App-1.2.0-delta.nupkg'"},
      {log::Level::Info, kTarget, "Applying 2 patches to " + debug_quote_path(partial) + "."},
      {log::Level::Info, kTarget, "Successfully applied delta updates."},
      {log::Level::Info, kTarget, "Renaming partial file to final target: " + quoted(final_path())},
      {log::Level::Info, kTarget,
       "Deleting up old package: " + quoted(packages() / "App-0.9.0-full.nupkg")},
      {log::Level::Info, kTarget,
       "Deleting up old package: " + quoted(packages() / "App-1.0.0-full.nupkg")},
      {log::Level::Info, kTarget,
       "Deleting up old package: " + quoted(packages() / "Old-0.1.0-full.partial")},
      {log::Level::Info, kTarget, "Deleting up old package: " + quoted(d1_file)},
      {log::Level::Info, kTarget, "Deleting up old package: " + quoted(d2_file)},
  };
  // The capture also holds lines from other targets at debug level, so only the manager's lines
  // are compared.
  std::vector<LogLine> lines;
  for (const LogLine& line : capture.lines()) {
    if (line.target == kTarget) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

// Every failure on the delta way must end in a successful full download, with the failure logged
// and the clean-up still done.
TEST_F(DownloadTest, AnyDeltaFailureFallsBackToTheFullPackage) {
  struct Case {
    const char* name;
    std::string updater_env;             // for the wrapped updater
    std::function<void(DownloadTest&, UpdateInfo&)> spoil;
    std::string error_line;              // logged at error level, when any
    std::vector<std::string> left_over;  // files the failed attempt leaves
  };
  // Used to build the expected error lines, which name the rebuilt partial and the second delta's
  // partial.
  const std::string partial_quoted =
      debug_quote_path(packages() / "App-1.2.0-full.partial");
  const std::string d2_partial_quoted = debug_quote_path(packages() / "App-1.2.0-delta.partial");
  const std::vector<Case> cases = {
      {"updater exits 3", "UPDATENIX_PATCH_EXIT=3", nullptr,
       "Error applying delta updates: patch failed on purpose\n", {}},
      {"updater builds the wrong package", "UPDATENIX_PATCH_CORRUPT=1", nullptr,
       "File size mismatch for file '" + partial_quoted + "': expected " +
           std::to_string(target_.Size) + ", got " + std::to_string(target_.Size + 1),
       {}},
      {"delta digest does not match", "",
       [](DownloadTest&, UpdateInfo& info) { info.DeltaAssets[1].SHA256 = std::string(64, 'A'); },
       "SHA256 checksum mismatch for file '" + d2_partial_quoted + "': expected '" +
           std::string(64, 'A') + "', got '" + d2_.SHA256 + "'",
       {"App-1.2.0-delta.partial"}},
      {"delta missing on the server", "",
       [](DownloadTest& t, UpdateInfo&) { t.server_.remove(t.d2_.FileName); }, "", {}},
      {"damaged delta stream", "",
       [](DownloadTest& t, UpdateInfo& info) {
         // A delta package whose stream does not lead to the target bytes, listed with its own
         // size and digests so that it passes the delta's checksum and only the rebuild can fail.
         const std::string damaged = manager_test::delta_package_bytes(
             "1.2.0", t.target_bytes_, t.target_bytes_ + "more");
         t.server_.put(t.d2_.FileName, damaged);
         info.DeltaAssets[1] = asset_for(damaged, t.d2_.FileName, "1.2.0", "Delta");
       },
       "", {}},
      {"delta named outside the directory", "",
       [](DownloadTest&, UpdateInfo& info) { info.DeltaAssets[1].FileName = "../evil-delta.nupkg"; },
       "", {}},
      {"base named outside the directory", "",
       [](DownloadTest&, UpdateInfo& info) { info.BaseAsset->FileName = "../usr/bin/sq.version"; },
       "", {}},
      {"updater missing", "",
       [](DownloadTest& t, UpdateInfo&) { fs::remove(t.tree_.bin() / "UpdateNix"); }, "", {}},
  };
  // Cases share the fixture, the server's request log and the install tree, so each one resets
  // what the previous one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the base and the stale files removed by the previous case's clean-up.
    SetUp();  // fresh packages directory contents
    // A final file left by the previous case would make the download skip everything as already
    // present.
    fs::remove(final_path());
    // Without this, runs recorded by earlier cases would still be in the record.
    fs::remove(tree_.record_file());
    tree_.wrap_updater(c.updater_env);
    // Requests accumulate over cases, so the count is taken before this case to check that exactly
    // one full request follows.
    const int full_requests = server_.requests_for(target_.FileName);
    const UpdateManager m = manager();  // before the spoiling: it may remove the updater
    UpdateInfo info = delta_update();
    if (c.spoil) c.spoil(*this, info);

    auto [sender, receiver] = make_progress_channel();
    LogCapture capture;
    Result<void> done = m.download_updates(info, std::move(sender));
    // A delta failure never reaches the caller; the download as a whole still succeeds.
    ASSERT_TRUE(done) << done.error().to_string();
    const std::vector<std::int16_t> values = drain(receiver);
    ASSERT_FALSE(values.empty());
    // The full download's progress ends at 100, whatever the delta way sent before it failed.
    EXPECT_EQ(values.back(), 100);
    EXPECT_EQ(read_file(final_path()), target_bytes_);
    EXPECT_EQ(server_.requests_for(target_.FileName), full_requests + 1);
    // The outside-the-directory case must not have written the delta next to the tree's root.
    EXPECT_FALSE(fs::exists(tree_.root() / "evil-delta.nupkg"));

    const std::vector<std::string> messages = capture.messages(kTarget);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Falling back to full update..."),
              messages.end());
    // Some failures, such as a refused name or a missing updater, have no fixed error line, so
    // only cases that name one are checked.
    if (!c.error_line.empty()) {
      bool seen = false;
      for (const LogLine& line : capture.lines()) {
        seen |= line.level == log::Level::Error && line.message == c.error_line;
      }
      EXPECT_TRUE(seen) << "missing error line: " << c.error_line;
    }
    const std::set<std::string> after = listing(packages());
    // In the digest case the unverified delta stays under its partial name: it was never renamed,
    // it was not on the list taken before the download, and the *-delta.nupkg glob does not match
    // it.
    for (const std::string& name : c.left_over) EXPECT_TRUE(after.contains(name)) << name;
    // The clean-up after the fallback still removes the base and the stale partial.
    EXPECT_FALSE(after.contains("App-1.0.0-full.nupkg"));
    EXPECT_FALSE(after.contains("Old-0.1.0-full.partial"));
  }
}

// A file already at the final name is taken as done without checking its size or digest: no
// request, no progress, no clean-up, and one log line.
TEST_F(DownloadTest, PresentTargetIsKeptAsItIs) {
  write_file_or_die(final_path(), "damaged");
  const UpdateManager m = manager();
  auto [sender, receiver] = make_progress_channel();
  LogCapture capture;
  ASSERT_TRUE(m.download_updates(delta_update(), std::move(sender)));
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_EQ(read_file(final_path()), "damaged");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(fs::exists(packages() / "App-0.9.0-full.nupkg"));
  EXPECT_TRUE(fs::exists(packages() / "Old-0.1.0-full.partial"));
  EXPECT_EQ(capture.messages(kTarget),
            std::vector<std::string>{"Package already exists on disk, skipping download: '" +
                                     debug_quote_path(final_path()) + "'"});
}

// With a base but no deltas the delta branch is not entered at all, so the first message is the
// full download's success line rather than any delta line.
TEST_F(DownloadTest, BaseWithoutDeltasTakesTheFullWay) {
  UpdateInfo info = delta_update();
  info.DeltaAssets.clear();
  const UpdateManager m = manager();
  auto [sender, receiver] = make_progress_channel();
  LogCapture capture;
  ASSERT_TRUE(m.download_updates(info, std::move(sender)));
  EXPECT_EQ(drain(receiver).back(), 100);
  EXPECT_EQ(read_file(final_path()), target_bytes_);
  const std::vector<std::string> messages = capture.messages(kTarget);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Successfully downloaded file: '" +
                             debug_quote_path(packages() / "App-1.2.0-full.partial") + "'");
  EXPECT_EQ(messages[1], "Renaming partial file to final target: '" +
                             debug_quote_path(final_path()) + "'");
}

// A failed full download returns before the clean-up, so old packages stay for the next attempt,
// which then succeeds and cleans everything.
TEST_F(DownloadTest, FailedFullDownloadLeavesEverythingForTheNextOne) {
  const fs::path partial = packages() / "App-1.2.0-full.partial";
  struct Case {
    const char* name;
    std::string response;
    std::vector<ErrorKind> kinds;  // what the failure may be reported as
    std::string error_text;
  };
  // One byte less than the package, so the server claims a complete response while the size check
  // fails.
  const std::string short_body = target_bytes_.substr(0, target_bytes_.size() - 1);
  const Case cases[] = {
      {"one byte short", testing::http_response(200, short_body), {ErrorKind::SizeInvalid},
       "Size did not match for " + partial.native() + " (expected " +
           std::to_string(target_.Size) + ", actual " + std::to_string(target_.Size - 1) + ")"},
      {"not found", testing::http_response(404, ""), {ErrorKind::Network},
       "Network error: Http error: http status: 404 for " + server_.base_url() +
           target_.FileName},
      {"cut off", testing::http_head(200, {"Content-Length: 999999"}) + "abc",
       {ErrorKind::Io, ErrorKind::Network}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.put_raw(target_.FileName, c.response);
    // No base asset, so every case takes the full way directly.
    UpdateInfo info;
    info.TargetAsset = target_;
    LogCapture capture;
    Result<void> done = manager().download_updates(info, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_NE(std::ranges::find(c.kinds, done.error().kind()), c.kinds.end());
    if (!c.error_text.empty()) {
      EXPECT_EQ(done.error().to_string(), c.error_text);
    }
    EXPECT_TRUE(fs::exists(packages() / "App-1.0.0-full.nupkg"));
    EXPECT_TRUE(fs::exists(packages() / "Old-0.1.0-full.partial"));
    EXPECT_FALSE(fs::exists(final_path()));
    // Only the first case's kind is SizeInvalid: a short file is not discarded like a checksum
    // mismatch, so the partial keeps the short body for a later resume.
    if (c.kinds.front() == ErrorKind::SizeInvalid) {
      EXPECT_EQ(read_file(partial), short_body);
      EXPECT_EQ(capture.messages(kTarget).back(),
                "File size mismatch for file '" + debug_quote_path(partial) + "': expected " +
                    std::to_string(target_.Size) + ", got " + std::to_string(target_.Size - 1));
    }
  }
  // The next download starts from the short partial left by the first case, and after the rename
  // only the lock file and the final package remain.
  server_.put(target_.FileName, target_bytes_);
  UpdateInfo info;
  info.TargetAsset = target_;
  ASSERT_TRUE(manager().download_updates(info, std::nullopt));
  EXPECT_EQ(listing(packages()),
            (std::set<std::string>{".quaystep_lock", "App-1.2.0-full.nupkg"}));
}

// The receiver is dropped before the download starts; progress sent into a closed channel must not
// fail the download.
TEST_F(DownloadTest, GoneReceiverDoesNotDisturb) {
  tree_.wrap_updater();
  auto [sender, receiver] = make_progress_channel();
  { ProgressReceiver gone = std::move(receiver); }
  ASSERT_TRUE(manager().download_updates(delta_update(), std::move(sender)));
  EXPECT_EQ(read_file(final_path()), target_bytes_);
}

// Holds the packages lock in a child process until destroyed, so the test
// does not depend on whether the lock also keeps out this process.
class LockHolder {
 public:
  // The ready pipe reports the child's lock result; the release pipe tells the child to exit. The
  // parent's read blocks until the child has tried the lock, so the test only goes on once the
  // lock is held or has failed.
  explicit LockHolder(const fs::path& lock_file) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);  // else the child would keep its own release pipe open
      ::close(ready[0]);
      // Taken in a separate process, so whether the lock also shuts out other descriptors in the
      // same process does not matter.
      IoResult<int> fd = LockFile::unix_exclusive_lock(lock_file);
      const char status = fd ? 'y' : 'n';
      // _exit in the child skips the parent's atexit handlers and test framework state that were
      // copied by fork.
      if (::write(ready[1], &status, 1) != 1) ::_exit(1);
      char byte;
      // Returns 0 at end of file once the parent closes its write end; only reads interrupted by a
      // signal are retried.
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // Kept so that the destructor can close it and let the child go.
    release_fd_ = release[1];
    char status = 'n';
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    // Only 'y' means the child holds the lock; a failed read leaves 'n'.
    locked_ = status == 'y';
  }
  ~LockHolder() {
    ::close(release_fd_);  // end of file tells the child to go
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// The lock is taken after the name check but before any request, so holding it stops the download
// with an I/O error before anything is fetched or written.
TEST_F(DownloadTest, HeldLockFailsWithoutTouchingAnything) {
  LockHolder holder(packages() / ".quaystep_lock");
  ASSERT_TRUE(holder.locked());
  auto [sender, receiver] = make_progress_channel();
  Result<void> done = manager().download_updates(delta_update(), std::move(sender));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(fs::exists(packages() / "App-1.0.0-full.nupkg"));
  EXPECT_FALSE(fs::exists(packages() / "App-1.2.0-full.partial"));
}

// An AppImage this user cannot replace fails the download before the first
// request of a package (the check's feed request before it is fine), with
// the error the apply would give after the whole transfer.
TEST_F(DownloadTest, AppImageThatCannotBeReplacedFailsBeforeAnyPackageRequest) {
  // Only the full package is offered, so reaching a package request would show up in requests_for.
  server_.put("releases.stable.json", feed_json({target_}));
  const auto [cases, not_tried] = manager_test::unreplaceable_appimages_to_try();
  for (const manager_test::UnreplaceableAppImage& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir opt;
    const fs::path appimage = opt.path() / "App.AppImage";
    // Sets up this case's AppImage so that it cannot be replaced.
    c.prepare(appimage);
    QuaystepLocatorConfig config = tree_.config();
    config.appimage_path = appimage;
    // A manager per case, because the AppImage path is part of the locator's configuration.
    Result<UpdateManager> made =
        UpdateManager::create(HttpSource(server_.base_url()), std::nullopt, config);
    ASSERT_TRUE(made) << made.error().to_string();
    const UpdateManager& m = *made;
    // The exit status of the attempt: 0 when it failed as it must.
    const auto attempt = [&]() -> int {
      if (c.read_only && !testing::make_read_only(opt.path())) {
        std::fprintf(stderr, "cannot make %s read-only\n", opt.path().c_str());
        return 3;
      }
      Result<CheckOutcome> outcome = m.check_for_updates();
      if (!outcome || !std::holds_alternative<UpdateFound>(*outcome)) return 2;
      auto [sender, receiver] = make_progress_channel();
      Result<void> done =
          m.download_updates(std::get<UpdateFound>(*outcome).info, std::move(sender));
      // A sender dropped without sending gives Closed right away; any sent value means the
      // download got further than the AppImage check.
      const auto first = receiver.recv_for(std::chrono::seconds(10));
      const bool closed_unused = !first && first.error() == RecvError::Closed;
      // The error must be the one the apply would give, naming this AppImage and this case's
      // reason.
      const bool right =
          !done && done.error().kind() == ErrorKind::Io &&
          done.error().to_string().starts_with("IO error: Cannot update the AppImage " +
                                               appimage.native() + ": ") &&
          done.error().to_string().find(c.why) != std::string::npos;
      if (!right && !done) std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
      return right && closed_unused ? 0 : 1;
    };
    // In a child: a read-only folder needs a mount namespace of its own.
    EXPECT_EXIT(std::_Exit(attempt()), ::testing::ExitedWithCode(0), "");
    // Seen from the parent, because the server and the packages directory are shared with the
    // child.
    EXPECT_EQ(server_.requests_for(target_.FileName), 0);
    // The AppImage check comes before the lock, so not even the lock file is created.
    EXPECT_FALSE(fs::exists(packages() / ".quaystep_lock"));
    EXPECT_FALSE(fs::exists(packages() / "App-1.2.0-full.partial"));
  }
  // No AppImage in the layout (nothing to replace, as outside an AppImage):
  // the download goes ahead as before.
  QuaystepLocatorConfig config = tree_.config();
  // An empty path means there is no AppImage to check, so the download goes ahead.
  config.appimage_path.clear();
  Result<UpdateManager> made =
      UpdateManager::create(HttpSource(server_.base_url()), std::nullopt, config);
  ASSERT_TRUE(made) << made.error().to_string();
  UpdateInfo info;
  info.TargetAsset = target_;
  Result<void> done = made->download_updates(info);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(final_path()), target_bytes_);
  // Skipped only after the checks above have run, so the cases that could be tried still count.
  if (!not_tried.empty()) GTEST_SKIP() << not_tried;
}

TEST_F(DownloadTest, TargetNameOutsideTheDirectoryIsRefused) {
  // With the directory gone, its absence afterwards shows that a refused name creates nothing, not
  // even the directory or the lock.
  fs::remove_all(packages());
  for (const std::string& name : std::vector<std::string>{
           "../App-1.2.0-full.nupkg", "", ".", "..", "sub/x.nupkg", std::string("x\0y", 3)}) {
    SCOPED_TRACE(debug_quote(name));
    UpdateInfo info;
    info.TargetAsset = target_;
    info.TargetAsset.FileName = name;
    auto [sender, receiver] = make_progress_channel();
    Result<void> done = manager().download_updates(info, std::move(sender));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::InvalidPackage);
    // The error message names the refused name in its quoted form.
    EXPECT_NE(done.error().message().find(debug_quote(name)), std::string::npos);
    EXPECT_TRUE(drain(receiver).empty());
  }
  EXPECT_FALSE(fs::exists(packages()));
  EXPECT_FALSE(fs::exists(tree_.root() / "App-1.2.0-full.nupkg"));
  EXPECT_EQ(server_.request_count(), 0u);
}

// Names that would reach our own files, a download in progress, or that
// the file system and the URL would read differently.
TEST_F(DownloadTest, ReservedAndUnsafeNamesAreNotPackageNames) {
  tree_.wrap_updater();
  const UpdateManager m = manager();
  (void)m.locator().get_staged_user_id();
  ASSERT_TRUE(m.locator().try_get_exclusive_lock());  // leaves the lock file
  // Both manager operations below must leave this listing exactly as it is.
  const std::set<std::string> before = listing(packages());
  ASSERT_TRUE(before.contains(".betaId") && before.contains(".quaystep_lock"));
  // The names include the manager's own files, partial names of a download in progress, a leading
  // dot, a backslash, control bytes and a multi-byte sequence.
  for (const std::string& name : std::vector<std::string>{
           ".betaId", ".quaystep_lock", ".App-1.2.0-full.nupkg", "App-1.2.0-full.partial",
           "Old-0.1.0-full.partial", "App\\1.2.0.nupkg", "App-1.2.0\n-full.nupkg",
           "App-1.2.0\t.nupkg", "App-1.2.0\x7f.nupkg", "App-1.2.0\xc2\x85.nupkg"}) {
    SCOPED_TRACE(debug_quote(name));
    UpdateInfo info;
    info.TargetAsset = target_;
    info.TargetAsset.FileName = name;
    auto [sender, receiver] = make_progress_channel();
    Result<void> done = m.download_updates(info, std::move(sender));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::InvalidPackage);
    EXPECT_TRUE(drain(receiver).empty());
    // Applying refuses the same names, not only downloading them.
    Result<void> applied = m.unsafe_apply_updates(info.TargetAsset, false, true, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), ErrorKind::InvalidPackage);
  }
  EXPECT_EQ(listing(packages()), before);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(recorded_runs().empty());
}

// The delta way is taken only when it can pay off.
TEST_F(DownloadTest, DeltasThatCostMoreThanTheFullPackageAreNotFetched) {
  tree_.wrap_updater();
  // The same limit the manager reads when it sizes the updater's command line.
  const auto arg_max = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX));
  const struct {
    const char* name;
    std::function<void(UpdateInfo&)> change;
    std::string reason;  // the start of the info line; empty: deltas tried
  } cases[] = {
      {"deltas together as large as the full package",
       [&](UpdateInfo& info) { info.DeltaAssets[1].Size = target_.Size - d1_.Size; },
       "Taking the full package instead of 2 deltas: they are " + std::to_string(target_.Size) +
           " bytes together, the full package " + std::to_string(target_.Size) + "."},
      {"deltas one byte smaller than the full package",
       [&](UpdateInfo& info) { info.DeltaAssets[1].Size = target_.Size - d1_.Size - 1; }, ""},
      {"more deltas than a command line holds",
       [&](UpdateInfo& info) {
         // Each "--delta" pair takes more than 64 bytes of the limit.
         QuaystepAsset tiny = d1_;
         // Zero-sized deltas pass the size check however many there are, so only the command-line
         // limit can turn them down.
         tiny.Size = 0;
         // The count is arg_max / 64 + 1 because 64 bytes times that count already exceeds
         // arg_max, and each --delta pair costs more than that.
         info.DeltaAssets.assign(arg_max / 64 + 1, tiny);
       },
       "Taking the full package instead of " + std::to_string(arg_max / 64 + 1) +
           " deltas: the updater's command line would need "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path());
    // Rewritten each round because the previous round's clean-up deleted it.
    write_file_or_die(packages() / "App-1.0.0-full.nupkg", base_bytes_);  // the clean-up takes it
    UpdateInfo info = delta_update();
    c.change(info);
    const std::size_t requests_before = server_.request_count();
    const int full_requests_before = server_.requests_for(target_.FileName);
    const UpdateManager m = manager();
    LogCapture capture;
    ASSERT_TRUE(m.download_updates(info, std::nullopt));
    EXPECT_EQ(read_file(final_path()), target_bytes_);
    const std::vector<std::string> lines = capture.messages(kTarget);
    ASSERT_FALSE(lines.empty());
    // The tried case only checks that the delta way was begun; the download succeeds either way.
    if (c.reason.empty()) {
      EXPECT_EQ(lines[0], "Beginning delta update process.");
      continue;
    }
    EXPECT_TRUE(lines[0].starts_with(c.reason)) << lines[0];
    // When the deltas are turned down before any request, the full package is the only thing
    // fetched and the updater never runs.
    EXPECT_EQ(server_.request_count(), requests_before + 1);  // the full package only
    EXPECT_EQ(server_.requests_for(target_.FileName), full_requests_before + 1);
    EXPECT_TRUE(recorded_runs().empty());
  }
}

// The *-delta.nupkg glob after the rename matches the final package itself; the loop's check
// against final_path is what keeps it.
TEST_F(DownloadTest, TargetNamedLikeADeltaSurvivesTheCleanUp) {
  server_.put("App-1.2.0-delta.nupkg", target_bytes_);
  UpdateInfo info;
  info.TargetAsset = target_;
  info.TargetAsset.FileName = "App-1.2.0-delta.nupkg";
  ASSERT_TRUE(manager().download_updates(info, std::nullopt));
  EXPECT_EQ(read_file(packages() / "App-1.2.0-delta.nupkg"), target_bytes_);
}

// Size is checked first; a non-empty SHA256 decides alone, compared without regard to case, and
// SHA1 is used only when SHA256 is empty.
TEST(VerifyPackageChecksum, SizeFirstThenSha256ElseSha1) {
  TempDir dir;
  const fs::path file = dir.path() / "p.nupkg";
  write_file_or_die(file, "package bytes");
  const QuaystepAsset good = asset_for("package bytes", "p.nupkg", "1.0.0", "Full");
  const std::string lower_sha256 = ascii_lower(good.SHA256);
  const std::string wrong(64, 'F');
  const std::string quoted = "'" + debug_quote_path(file) + "'";

  struct Case {
    const char* name;
    std::uint64_t size;
    std::string sha1, sha256;
    std::optional<ErrorKind> kind;
    std::string line;  // the error line, when one is written
  };
  const Case cases[] = {
      {"both digests right", good.Size, good.SHA1, good.SHA256, {}, ""},
      {"sha256 in lower case", good.Size, "", lower_sha256, {}, ""},
      {"sha256 wins over a wrong sha1", good.Size, "00", good.SHA256, {}, ""},
      {"sha1 alone", good.Size, ascii_lower(good.SHA1), "", {}, ""},
      {"one byte short", good.Size + 1, good.SHA1, good.SHA256, ErrorKind::SizeInvalid,
       "File size mismatch for file " + quoted + ": expected 14, got 13"},
      {"wrong sha256, right sha1", good.Size, good.SHA1, wrong, ErrorKind::ChecksumInvalid,
       "SHA256 checksum mismatch for file " + quoted + ": expected '" + wrong + "', got '" +
           good.SHA256 + "'"},
      {"wrong sha1", good.Size, "abc", "", ErrorKind::ChecksumInvalid,
       "SHA1 checksum mismatch for file " + quoted + ": expected 'abc', got '" + good.SHA1 + "'"},
      {"no digest at all", good.Size, "", "", ErrorKind::ChecksumInvalid,
       "SHA1 checksum mismatch for file " + quoted + ": expected '', got '" + good.SHA1 + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuaystepAsset asset = good;
    asset.Size = c.size;
    asset.SHA1 = c.sha1;
    asset.SHA256 = c.sha256;
    LogCapture capture;
    Result<void> verified = verify_package_checksum(file, asset);
    EXPECT_EQ(verified.has_value(), !c.kind.has_value());
    if (!c.kind) {
      // A successful check writes no log line.
      EXPECT_TRUE(capture.lines().empty());
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), *c.kind);
    EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{log::Level::Error, kTarget, c.line}}));
  }
  // How a checksum error reads once turned into text, with the expected and the actual digest.
  Result<void> wrong_digest = verify_package_checksum(file, [&] {
    QuaystepAsset a = good;
    a.SHA256 = wrong;
    return a;
  }());
  EXPECT_EQ(wrong_digest.error().to_string(), "Checksum did not match for " + file.native() +
                                                  " (expected " + wrong + ", actual " +
                                                  good.SHA256 + ")");
  // A file that cannot be stat'ed fails as I/O before any digest is computed.
  Result<void> missing = verify_package_checksum(dir.path() / "missing", good);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Results are added after the list's existing entries, each call's matches sorted by byte order
// and nothing removed as duplicate.
TEST(FindFilesToDelete, AppendsMatchesInNameOrder) {
  TempDir dir;
  for (const char* name : {"b.nupkg", "a.nupkg", ".hidden.nupkg", "x-delta.nupkg", "c.partial",
                           "a.nupkg.txt", "B.nupkg"}) {
    write_file_or_die(dir.path() / name, "x");
  }
  // A directory whose name matches the pattern is listed like any file.
  fs::create_directories(dir.path() / "sub.nupkg" / "inner");
  const std::string base = dir.path().native();
  std::vector<fs::path> list = {"/already/there"};
  LogCapture capture;
  find_files_to_delete(base + "/*.nupkg", list);
  find_files_to_delete(base + "/*-delta.nupkg", list);
  find_files_to_delete(base + "/none/*.nupkg", list);
  // Byte order puts '.' before 'B' before 'a'. x-delta.nupkg appears twice because the second
  // pattern matches it again, and the missing directory adds nothing and logs nothing.
  const std::vector<fs::path> expected = {
      "/already/there",          base + "/.hidden.nupkg", base + "/B.nupkg",
      base + "/a.nupkg",         base + "/b.nupkg",       base + "/sub.nupkg",
      base + "/x-delta.nupkg",   base + "/x-delta.nupkg",
  };
  EXPECT_EQ(list, expected);
  EXPECT_TRUE(capture.lines().empty());

  // An unclosed '[' makes the pattern invalid: an error line is logged and the list is left
  // unchanged.
  find_files_to_delete(base + "/[*.nupkg", list);
  EXPECT_EQ(list.size(), expected.size());
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{log::Level::Error, kTarget,
                                   "Error while searching for packages to clean: unclosed "
                                   "character class at position " +
                                       std::to_string(base.size() + 1)}}));
}

}  // namespace
}  // namespace quaystep
