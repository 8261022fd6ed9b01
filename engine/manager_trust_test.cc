// The update check of an install that holds trusted keys, against one
// signed release set served over loopback, changed one way per case.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/freshness.h"
#include "engine/manager.h"
#include "engine/manager_test_util.h"
#include "engine/signature.h"
#include "engine/text.h"
#include "testing/http_server.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::InstallTree;
namespace fs = std::filesystem;

constexpr std::string_view kFeedPath = "/releases.stable.json";

PrivateKey key_from(std::uint8_t fill) {
  PrivateKey key;
  key.seed.fill(fill);
  return key;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Files by path; every request is answered from here, query ignored.
class ReleaseServer {
 public:
  void put(std::string_view path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[std::string(path)] = std::move(bytes);
  }
  void remove(std::string_view path) {
    std::lock_guard lock(mutex_);
    files_.erase(std::string(path));
  }
  std::string url() const { return server_.origin(); }
  std::vector<std::string> targets() const { return server_.targets(); }

 private:
  void answer(testing::HttpConnection& connection) {
    const std::string path = connection.target().substr(0, connection.target().find('?'));
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    connection.send(it == files_.end() ? testing::http_response(404, "not found")
                                       : testing::http_response(200, it->second));
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  testing::LocalHttpServer server_{[this](testing::HttpConnection& c) { answer(c); }};
};

// The release set every case starts from: installed 1.0.0, a feed offering
// full 1.2.0 with both digests, valid for a day, serial 5, signed by key 1.
struct SignedSet {
  std::vector<QuaystepAsset> assets{manager_test::asset_for(
      manager_test::full_package_bytes("1.2.0"), "App-1.2.0-full.nupkg", "1.2.0", "Full")};
  std::int64_t expires = now_seconds() + 24 * 3600;
  std::uint64_t serial = 5;
  std::uint8_t signing_key = 1;
  std::vector<std::uint8_t> installed_keys{1};  // empty: no key file
  std::optional<AcceptedFeed> record;            // accepted before the check

  std::string feed() const {
    std::string json = manager_test::feed_json(assets);
    json.pop_back();  // the closing brace
    return json + ",\"Expires\":\"" + format_utc(expires) + "\",\"Serial\":" +
           std::to_string(serial) + "}";
  }
};

struct Served {
  std::string feed;
  std::optional<std::string> signature;  // nullopt: not served
};

struct TrustCase {
  const char* name;
  std::function<void(SignedSet&)> change_set;
  std::function<void(Served&)> change_served;
  const char* error;  // nullptr: the check finds the update
};

void no_change(SignedSet&) {}
void as_served(Served&) {}

const TrustCase kCases[] = {
    {"valid", no_change, as_served, nullptr},
    {"one byte of the feed changed", no_change,
     [](Served& s) { s.feed[s.feed.find("1.2.0")] = '2'; },
     "Release feed rejected: its signature by key "},
    {"signed by a key the install does not hold", [](SignedSet& s) { s.signing_key = 3; },
     as_served, ", which this install does not trust"},
    {"two keys installed, signed by the new one",
     [](SignedSet& s) {
       s.installed_keys = {1, 2};
       s.signing_key = 2;
     },
     as_served, nullptr},
    {"missing signature", no_change, [](Served& s) { s.signature.reset(); },
     "Release feed rejected: its signature could not be fetched: Network error: Http error: "},
    {"malformed signature", no_change, [](Served& s) { s.signature = "ed25519 nonsense\n"; },
     "Release feed rejected: its signature is malformed: "},
    {"expired", [](SignedSet& s) { s.expires = now_seconds() - 60; }, as_served,
     "Release feed rejected: it expired at "},
    {"a lower serial than accepted",
     [](SignedSet& s) { s.record = AcceptedFeed{6, std::string(64, 'A')}; }, as_served,
     "Release feed rejected: its serial 5 is lower than 6, already accepted"},
    {"the same serial with other bytes",
     [](SignedSet& s) { s.record = AcceptedFeed{5, std::string(64, 'A')}; }, as_served,
     "Release feed rejected: its serial 5 was already accepted with other contents"},
    {"an asset with SHA1 only", [](SignedSet& s) { s.assets[0].SHA256.clear(); }, as_served,
     "Release feed rejected: asset \"App-1.2.0-full.nupkg\" carries no SHA256 digest"},
    {"signed feed without a serial", no_change,
     [](Served& s) {
       s.feed = manager_test::feed_json(SignedSet().assets);
       s.signature = format_signature(*sign_message(s.feed, key_from(1)));
     },
     "Release feed rejected: a signed feed must carry the members Expires and Serial"},
    {"no key file: feeds are taken as they come",
     [](SignedSet& s) { s.installed_keys.clear(); },
     [](Served& s) { s.signature.reset(); }, nullptr},
};

class SignedCheck : public ::testing::TestWithParam<TrustCase> {};

TEST_P(SignedCheck, RefusesWhatIsNotProvenBeforeAnyDownload) {
  const TrustCase& c = GetParam();
  SignedSet set;
  c.change_set(set);
  InstallTree tree(app_fields("1.0.0"));
  if (!set.installed_keys.empty()) {
    std::string key_file = "# trusted release keys\n";
    for (const std::uint8_t seed : set.installed_keys) {
      key_file += format_public_key(*public_key_of(key_from(seed)));
    }
    manager_test::write_file_or_die(tree.bin() / kTrustedKeysFileName, key_file);
  }
  const fs::path record = accepted_feed_path(tree.packages(), "stable");
  if (set.record) {
    ASSERT_TRUE(write_accepted_feed(record, *set.record));
  }

  Served served{set.feed(), std::nullopt};
  served.signature = format_signature(*sign_message(served.feed, key_from(set.signing_key)));
  c.change_served(served);
  ReleaseServer server;
  server.put(kFeedPath, served.feed);
  if (served.signature) server.put(std::string(kFeedPath) + ".sig", *served.signature);

  const UpdateManager manager = manager_test::manager_for(tree, server.url());
  Result<CheckOutcome> outcome = manager.check_for_updates();
  if (c.error != nullptr) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Other);
    EXPECT_NE(outcome.error().to_string().find(c.error), std::string::npos)
        << outcome.error().to_string();
    // Nothing but the feed and its signature was asked for, and the record
    // of accepted feeds is as it was.
    for (const std::string& target : server.targets()) {
      EXPECT_TRUE(target.starts_with(std::string(kFeedPath) + "?") ||
                  target.starts_with(std::string(kFeedPath) + ".sig?"))
          << target;
    }
    EXPECT_EQ(read_accepted_feed(record), set.record);
    return;
  }
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
  EXPECT_EQ(std::get<UpdateFound>(*outcome).info.TargetAsset, set.assets[0]);

  const std::vector<std::string> targets = server.targets();
  if (set.installed_keys.empty()) {
    EXPECT_EQ(targets.size(), 1u);  // today's one request: no signature asked for
    EXPECT_FALSE(fs::exists(record));
    Result<CheckedFeed> feed = manager.get_checked_release_feed();
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->trust, std::nullopt);
    return;
  }
  // The signature is asked for with the feed's own query, after the feed.
  ASSERT_EQ(targets.size(), 2u);
  const std::size_t query = targets[0].find('?');
  EXPECT_EQ(targets[1], targets[0].substr(0, query) + ".sig" + targets[0].substr(query));

  EXPECT_EQ(read_accepted_feed(record), (AcceptedFeed{5, sha256_hex(served.feed)}));
  // Fetching the same feed again is no replay.
  Result<CheckedFeed> again = manager.get_checked_release_feed();
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->trust);
  EXPECT_EQ(again->trust->key_id, key_id(*public_key_of(key_from(set.signing_key))));
  EXPECT_EQ(again->trust->serial, 5u);
  EXPECT_EQ(again->trust->expires, set.expires);
}

INSTANTIATE_TEST_SUITE_P(OneReleaseSet, SignedCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(SignedCheckKeyFile, APresentButUnusableKeyFileRefusesEveryFeed) {
  for (const char* text : {"", "# no key here\n", "not a key\n"}) {
    SCOPED_TRACE(text);
    InstallTree tree(app_fields("1.0.0"));
    manager_test::write_file_or_die(tree.bin() / kTrustedKeysFileName, text);
    ReleaseServer server;
    server.put(kFeedPath, SignedSet().feed());
    Result<CheckOutcome> outcome = manager_test::manager_for(tree, server.url()).check_for_updates();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().starts_with(
        "Release feed rejected: the trusted key file " + display_path(tree.bin()) + "/" +
        std::string(kTrustedKeysFileName) + " is malformed: "))
        << outcome.error().to_string();
    EXPECT_TRUE(server.targets().empty());
  }
}

}  // namespace
}  // namespace quaystep
