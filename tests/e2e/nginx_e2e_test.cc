// The engine against a real web server: nginx on loopback with TLS from a
// test authority, HTTP/2 offered, ranges, ETags and a pre-compressed feed.
// One signed release set is checked, its package download is cut and
// continued, the package applied through the updater, and a second check
// is answered with 304.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/feed_copy.h"
#include "engine/manager.h"
#include "format/freshness.h"
#include "format/signature.h"
#include "testing/http_server.h"
#include "testing/manager_test_util.h"
#include "testing/nginx_server.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using manager_test::app_fields;
using manager_test::InstallTree;
using testing::NginxRequest;

PrivateKey signing_key() {
  PrivateKey key;
  key.seed.fill(9);
  return key;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The requests for `uri`, in order.
std::vector<NginxRequest> for_uri(const std::vector<NginxRequest>& requests,
                                  const std::string& uri) {
  std::vector<NginxRequest> found;
  for (const NginxRequest& request : requests) {
    if (request.uri == uri) found.push_back(request);
  }
  return found;
}

// The trusted roots and stall limit of this process's downloads, as they
// were before the test, once it ends.
struct DownloadSettings {
  ~DownloadSettings() {
    trust_extra_roots_for_testing("");
    set_stall_limit_for_testing(kStallLimit);
  }
};

TEST(NginxEndToEnd, CheckCutDownloadResumeApplyAndAConditionalCheck) {
  if (const std::string reason = testing::nginx_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  InstallTree tree(app_fields("1.0.0"));
  manager_test::write_file_or_die(tree.bin() / kTrustedKeysFileName,
                                  format_public_key(*public_key_of(signing_key())));

  // The release set as `quaystep pack --sign` leaves it, plus the feed
  // pre-compressed for gzip_static.
  const testing::TempDir releases("quaystep-nginx-releases");
  const std::string package = manager_test::full_package_bytes("1.2.0");
  const QuaystepAsset asset =
      manager_test::asset_for(package, "App-1.2.0-full.nupkg", "1.2.0", "Full");
  std::string feed = manager_test::feed_json({asset});
  feed.pop_back();
  feed += ",\"Expires\":\"" + format_utc(now_seconds() + 24 * 3600) +
          "\",\"Serial\":1,\"PackageId\":\"App\",\"Channel\":\"stable\"}";
  manager_test::write_file_or_die(releases / "App-1.2.0-full.nupkg", package);
  manager_test::write_file_or_die(releases / "releases.stable.json", feed);
  manager_test::write_file_or_die(releases / "releases.stable.json.gz", testing::gzip(feed));
  manager_test::write_file_or_die(releases / "releases.stable.json.sig",
                                  format_signature(*sign_message(feed, signing_key())));
  ASSERT_GT(package.size(), 32u * 1024);

  // Past 60% of a response, packages trickle: a short stall limit cuts the
  // first download there, and the rest (40%) comes at full speed.
  const std::uint64_t slow_after = package.size() * 6 / 10;
  const testing::NginxServer server({releases.path(), slow_after, true});
  ASSERT_TRUE(server.ok()) << server.error();
  const DownloadSettings restore;
  trust_extra_roots_for_testing(server.authority_pem());
  const UpdateManager manager = manager_test::manager_for(tree, server.base_url());

  // The check: the feed (gzip_static's copy), its signature.
  Result<CheckOutcome> outcome = manager.check_for_updates();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
  const UpdateInfo info = std::get<UpdateFound>(*outcome).info;
  EXPECT_EQ(info.TargetAsset, asset);
  std::vector<NginxRequest> log = server.requests(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].uri, "/releases.stable.json");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].body_bytes, testing::gzip(feed).size()) << "not the pre-compressed feed";
  EXPECT_EQ(log[1].uri, "/releases.stable.json.sig");
  EXPECT_EQ(log[1].status, 200);

  // The download, cut where the package starts to trickle.
  set_stall_limit_for_testing(std::chrono::milliseconds(500));
  const fs::path partial = tree.packages() / "App-1.2.0-full.partial";
  Result<void> cut = manager.download_updates(info);
  ASSERT_FALSE(cut);
  ASSERT_TRUE(fs::exists(partial)) << cut.error().to_string();
  const std::uint64_t kept = fs::file_size(partial);
  // nginx counts the response head against slow_after as well.
  EXPECT_GT(kept, slow_after - 4096) << cut.error().to_string();
  EXPECT_LT(kept, package.size());
  EXPECT_TRUE(fs::exists(resume_record_path(partial)));

  // Continued: only the rest is asked for, and nginx answers 206.
  set_stall_limit_for_testing(kStallLimit);
  Result<void> resumed = manager.download_updates(info);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  const std::vector<NginxRequest> downloads =
      for_uri(server.requests(4), "/App-1.2.0-full.nupkg");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].range, "");
  EXPECT_EQ(downloads[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(downloads[1].status, 206);
  EXPECT_EQ(downloads[1].body_bytes, package.size() - kept);
  EXPECT_EQ(manager_test::read_file(tree.packages() / asset.FileName), package);

  // Applied by the updater once this process (here a child) has ended.
  EXPECT_EXIT(std::exit(manager.unsafe_apply_updates(info.TargetAsset, true, false, {}) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(manager_test::wait_until([&] {
    return manager_test::read_file(tree.bin() / "sq.version") ==
           testing::manifest_xml(app_fields("1.2.0"));
  }));

  // A later check of the same feed: 304, and the signature is not fetched.
  Result<CheckedFeed> again = manager.get_checked_release_feed();
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->trust);
  EXPECT_EQ(again->trust->serial, 1u);
  log = server.requests(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4].uri, "/releases.stable.json");
  EXPECT_EQ(log[4].status, 304);
  EXPECT_EQ(log[4].body_bytes, 0u);
  EXPECT_FALSE(log[4].if_none_match.empty());
}

}  // namespace
}  // namespace quaystep
