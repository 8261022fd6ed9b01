// A large package over a link that keeps dropping: every cut download is
// continued by the next one, so the whole costs little more than the
// package itself, and the result is the package, verified. And a continued
// download whose bytes do not make the package leaves nothing behind that
// the next download could continue.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/download.h"
#include "engine/manager.h"
#include "testing/http_server.h"
#include "testing/manager_test_util.h"
#include "testing/package_builder.h"
#include "tests/faults/fault_support.h"

namespace quaystep {
namespace {

using manager_test::listing;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

// A full package of App 1.2.0 whose AppImage is `payload_size` bytes that
// `random` draws.
std::string package_of(std::size_t payload_size, std::mt19937& random) {
  std::string payload(payload_size, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  return testing::full_package(manager_test::app_fields("1.2.0"),
                               {{"lib/app/App.AppImage", payload, testing::Compression::Stored}});
}

// Serves one package as a static file server does (with an ETag and
// ranges), cutting the connection whenever the transfer reaches one of the
// offsets the test chose; each offset cuts once. Counts what it sends.
class CuttingServer {
 public:
  struct Request {
    std::string range;
    std::size_t body_bytes = 0;
  };

  CuttingServer(const std::string& package, std::set<std::size_t> cuts)
      : package_(package), cuts_(std::move(cuts)) {}

  std::string base_url() const { return server_.origin() + "/"; }
  // The requests answered so far, once there are `count` of them (the
  // client may have its bytes before the server thread is done): at most
  // fault_test::kBound later.
  std::vector<Request> requests(std::size_t count) const {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, fault_test::kBound, [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::size_t cuts_left() const {
    std::lock_guard lock(mutex_);
    return cuts_.size();
  }
  // Replaces the body of the next answer's range with these bytes.
  void damage_next_answer() {
    std::lock_guard lock(mutex_);
    damage_next_ = true;
  }

 private:
  void serve(testing::HttpConnection& c) {
    const std::string range = c.header("Range");
    const std::size_t start = range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
    testing::RangedFile file{package_, "\"pkg-1\"", "", std::string::npos};
    std::string damaged;
    {
      std::lock_guard lock(mutex_);
      const auto cut = cuts_.upper_bound(start);
      if (cut != cuts_.end()) {
        file.cut_after = *cut - start;
        cuts_.erase(cut);
      }
      if (damage_next_) {
        damaged = package_;
        damaged[package_.size() - 1] = static_cast<char>(damaged.back() ^ 1);
        file.body = damaged;
        damage_next_ = false;
      }
    }
    const std::size_t sent = testing::serve_ranged(c, file);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({range, sent});
    }
    answered_.notify_all();
  }

  const std::string& package_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::set<std::size_t> cuts_;
  bool damage_next_ = false;
  std::vector<Request> requests_;
  testing::LocalHttpServer server_{[this](testing::HttpConnection& c) { serve(c); }};  // last
};

struct Attempt {
  Result<void> result;
  std::vector<std::int16_t> progress;
};

Attempt download(const UpdateManager& manager, const UpdateInfo& info) {
  auto [sender, receiver] = make_progress_channel();
  Attempt attempt{Result<void>{}, {}};
  std::thread reader([&, r = std::move(receiver)]() mutable {
    attempt.progress = manager_test::drain(r);
  });
  attempt.result = manager.download_updates(info, std::move(sender));
  reader.join();
  return attempt;
}

TEST(ResumeFault, TwentyCutsOfA64MiBPackageCostLittleMoreThanThePackage) {
  const std::uint32_t seed = fault_test::trial_seed();
  SCOPED_TRACE(fault_test::seed_note(seed));
  std::mt19937 random(seed);
  const fault_test::NoRetryPauses no_pauses;
  const std::string package = package_of(64 * kMiB, random);
  const std::size_t size = package.size();
  constexpr int kCuts = 20;
  std::set<std::size_t> cuts;
  while (cuts.size() < kCuts) cuts.insert(fault_test::draw(random, 1, size - 1));

  manager_test::InstallTree tree(manager_test::app_fields("1.0.0"));
  CuttingServer server(package, cuts);
  UpdateInfo info;
  info.TargetAsset = manager_test::asset_for(package, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  const UpdateManager manager = manager_test::manager_for(tree, server.base_url());

  int failures = 0;
  Attempt attempt = download(manager, info);
  while (!attempt.result && failures < 2 * kCuts) {
    ++failures;
    EXPECT_EQ(attempt.result.error().kind(), ErrorKind::Io) << attempt.result.error().to_string();
    EXPECT_TRUE(std::ranges::is_sorted(attempt.progress));
    attempt = download(manager, info);
  }
  ASSERT_TRUE(attempt.result) << attempt.result.error().to_string();
  EXPECT_EQ(failures, kCuts);
  EXPECT_EQ(server.cuts_left(), 0u);
  ASSERT_FALSE(attempt.progress.empty());
  EXPECT_EQ(attempt.progress.back(), 100);

  const std::vector<CuttingServer::Request> requests = server.requests(kCuts + 1);
  std::uint64_t sent = 0;
  for (const CuttingServer::Request& request : requests) sent += request.body_bytes;
  RecordProperty("package_bytes", std::to_string(size));
  RecordProperty("body_bytes_sent", std::to_string(sent));
  EXPECT_LE(static_cast<double>(sent), 1.05 * static_cast<double>(size) + kCuts * 64.0 * 1024)
      << "sent " << sent << " bytes for a package of " << size;
  // Each download after a cut asked for the rest, from where the cut was.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCuts + 1));
  EXPECT_EQ(requests.front().range, "");
  auto cut = cuts.begin();
  for (std::size_t i = 1; i < requests.size(); ++i, ++cut) {
    EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(*cut) + "-") << "request " << i;
  }
  EXPECT_TRUE(fault_test::package_verifies(tree.packages() / info.TargetAsset.FileName,
                                           info.TargetAsset));
  EXPECT_EQ(listing(tree.packages()), (std::set<std::string>{".quaystep_lock",
                                                              info.TargetAsset.FileName}));
}

TEST(ResumeFault, ContinuedDownloadThatDoesNotVerifyRemovesThePartialFileAndItsRecord) {
  std::mt19937 random(7);
  const fault_test::NoRetryPauses no_pauses;
  const std::string package = package_of(kMiB, random);
  manager_test::InstallTree tree(manager_test::app_fields("1.0.0"));
  CuttingServer server(package, {package.size() / 3});
  UpdateInfo info;
  info.TargetAsset = manager_test::asset_for(package, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  const UpdateManager manager = manager_test::manager_for(tree, server.base_url());
  const fs::path partial = tree.packages() / "App-1.2.0-full.partial";
  // A stale partial download of another package, which only success removes.
  manager_test::write_file_or_die(tree.packages() / "App-1.1.0-full.partial", "stale");
  manager_test::write_file_or_die(tree.packages() / ".App-1.1.0-full.partial.resume", "stale");

  ASSERT_FALSE(download(manager, info).result);
  ASSERT_TRUE(fs::exists(resume_record_path(partial)));
  server.damage_next_answer();
  const Attempt damaged = download(manager, info);
  ASSERT_FALSE(damaged.result);
  EXPECT_EQ(damaged.result.error().kind(), ErrorKind::ChecksumInvalid)
      << damaged.result.error().to_string();
  EXPECT_EQ(listing(tree.packages()),
            (std::set<std::string>{".quaystep_lock", "App-1.1.0-full.partial",
                                   ".App-1.1.0-full.partial.resume"}));

  const Attempt again = download(manager, info);
  ASSERT_TRUE(again.result) << again.result.error().to_string();
  const std::vector<CuttingServer::Request> requests = server.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(package.size() / 3) + "-");
  EXPECT_EQ(requests[2].range, "") << "a file that failed its digest was continued";
  EXPECT_TRUE(fault_test::package_verifies(tree.packages() / info.TargetAsset.FileName,
                                           info.TargetAsset));
  EXPECT_EQ(listing(tree.packages()), (std::set<std::string>{".quaystep_lock",
                                                              info.TargetAsset.FileName}));
}

}  // namespace
}  // namespace quaystep
