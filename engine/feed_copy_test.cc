// The kept copy of the last accepted feed: a check asks the server whether
// the feed changed and reads the copy on 304, proven again as a new feed
// is; a copy that does not read is fetched again in full; a signed feed
// and its signature switch as a pair.
#include "engine/feed_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/manager.h"
#include "format/freshness.h"
#include "format/signature.h"
#include "testing/http_server.h"
#include "testing/manager_test_util.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::InstallTree;
namespace fs = std::filesystem;

constexpr std::string_view kFeedPath = "/releases.stable.json";
const std::string kSigPath = std::string(kFeedPath) + ".sig";

PrivateKey signing_key() {
  PrivateKey key;
  key.seed.fill(7);
  return key;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A feed of App on stable offering full `version`; signed feeds carry the
// members a signed feed needs.
std::string feed_of(const std::string& version, bool signed_feed, std::uint64_t serial = 5,
                    std::int64_t expires = now_seconds() + 24 * 3600) {
  std::string json = manager_test::feed_json({manager_test::asset_for(
      manager_test::full_package_bytes(version), "App-" + version + "-full.nupkg", version,
      "Full")});
  if (!signed_feed) return json;
  json.pop_back();
  return json + ",\"Expires\":\"" + format_utc(expires) + "\",\"Serial\":" +
         std::to_string(serial) + ",\"PackageId\":\"App\",\"Channel\":\"stable\"}";
}

std::string signature_of(std::string_view feed) {
  return format_signature(*sign_message(feed, signing_key()));
}

std::string etag_of(std::string_view bytes) {
  return "\"" + sha256_hex(bytes).substr(0, 16) + "\"";
}

// Serves files by path (query ignored) with an ETag, answering 304 to an
// If-None-Match that names it, and counts the body bytes sent per path. The
// signature's answers can be queued to play an upload in progress.
class ConditionalServer {
 public:
  void put(std::string_view path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[std::string(path)] = std::move(bytes);
  }
  // The next signature requests get these, in order, before the file.
  void queue_signatures(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    queued_signatures_ = std::move(answers);
  }
  std::string url() const { return server_.origin(); }
  std::size_t body_bytes(const std::string& path) {
    std::lock_guard lock(mutex_);
    return sent_[path];
  }
  std::size_t requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  void reset_counts() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    requests_.clear();
    statuses_.clear();
  }

 private:
  void answer(testing::HttpConnection& connection) {
    const std::string path = connection.target().substr(0, connection.target().find('?'));
    std::string body;
    int status = 200;
    {
      std::lock_guard lock(mutex_);
      ++requests_[path];
      const auto it = files_.find(path);
      if (path == kSigPath && !queued_signatures_.empty()) {
        body = queued_signatures_.front();
        queued_signatures_.erase(queued_signatures_.begin());
      } else if (it == files_.end()) {
        status = 404;
      } else {
        body = it->second;
      }
      if (status == 200 && connection.header("If-None-Match") == etag_of(body)) status = 304;
      if (status != 200) body.clear();
      sent_[path] += body.size();
      statuses_.push_back(path + " " + std::to_string(status));
    }
    if (status == 304) {
      connection.send(testing::http_head(304, {"ETag: " + etag_of(files_at(path)),
                                               "Connection: close"}));
      return;
    }
    connection.send(testing::http_response(status, body, {"ETag: " + etag_of(body)}));
  }
  std::string files_at(const std::string& path) {
    std::lock_guard lock(mutex_);
    return files_[path];
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> queued_signatures_;
  std::map<std::string, std::size_t> sent_;
  std::map<std::string, std::size_t> requests_;
  std::vector<std::string> statuses_;
  testing::LocalHttpServer server_{[this](testing::HttpConnection& c) { answer(c); }};
};

struct Install {
  InstallTree tree{app_fields("1.0.0")};
  ConditionalServer server;
  fs::path copy = feed_copy_path(tree.packages(), "stable");

  explicit Install(bool signed_feed) {
    if (signed_feed) {
      manager_test::write_file_or_die(
          tree.bin() / kTrustedKeysFileName,
          format_public_key(*public_key_of(signing_key())));
    }
  }
  void publish(const std::string& feed, bool signed_feed) {
    server.put(kFeedPath, feed);
    if (signed_feed) server.put(kSigPath, signature_of(feed));
  }
  Result<CheckOutcome> check() {
    return manager_test::manager_for(tree, server.url()).check_for_updates();
  }
};

std::string offered(const Result<CheckOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  if (!std::holds_alternative<UpdateFound>(*outcome)) return "no update";
  return std::get<UpdateFound>(*outcome).info.TargetAsset.Version;
}

// What happens between the first check (which keeps a copy of feed 1.2.0)
// and the second.
struct CopyCase {
  const char* name;
  bool signed_feed;
  std::function<void(Install&)> between;
  const char* offered;       // the second check's outcome, see offered()
  bool feed_sent_in_full;    // whether the server sent the feed's bytes again
};

void nothing(Install&) {}

const CopyCase kCopyCases[] = {
    {"unchanged unsigned feed: 304, the copy read", false, nothing, "1.2.0", false},
    {"unchanged signed feed: 304, the copy proven again", true, nothing, "1.2.0", false},
    {"changed unsigned feed: 200", false,
     [](Install& s) { s.publish(feed_of("1.3.0", false), false); }, "1.3.0", true},
    {"changed signed feed: 200", true,
     [](Install& s) { s.publish(feed_of("1.3.0", true, 6), true); }, "1.3.0", true},
    {"copy corrupted", true,
     [](Install& s) {
       std::string text = manager_test::read_file(s.copy);
       text[text.find("1.2.0", text.find("\n\n")) + 2] = '3';  // the signature fails
       ASSERT_EQ(::unlink(s.copy.c_str()), 0);
       manager_test::write_file_or_die(s.copy, text);
       ASSERT_EQ(::chmod(s.copy.c_str(), 0600), 0);
     },
     "1.2.0", true},
    {"copy of an unsigned feed that does not read", false,
     [](Install& s) {
       std::string text = manager_test::read_file(s.copy);
       text[text.find("\n\n") + 2] = '[';
       ASSERT_EQ(::unlink(s.copy.c_str()), 0);
       manager_test::write_file_or_die(s.copy, text);
       ASSERT_EQ(::chmod(s.copy.c_str(), 0600), 0);
     },
     "1.2.0", true},
    {"copy cut short", false,
     [](Install& s) { ASSERT_EQ(::truncate(s.copy.c_str(), 100), 0); }, "1.2.0", true},
    {"copy is a link", true,
     [](Install& s) {
       const fs::path real = s.tree.packages() / "elsewhere";
       fs::rename(s.copy, real);
       fs::create_symlink(real, s.copy);
     },
     "1.2.0", true},
    {"copy too big", false,
     [](Install& s) {
       ASSERT_EQ(::truncate(s.copy.c_str(), kTextBodyLimit + 64 * 1024), 0);
     },
     "1.2.0", true},
};

class FeedCopyCheck : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FeedCopyCheck, SecondCheck) {
  const CopyCase& c = GetParam();
  Install s(c.signed_feed);
  s.publish(feed_of("1.2.0", c.signed_feed), c.signed_feed);
  ASSERT_EQ(offered(s.check()), "1.2.0");
  ASSERT_TRUE(read_feed_copy(s.copy));
  EXPECT_EQ(fs::status(s.copy).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                  fs::perms::owner_write);
  c.between(s);
  s.server.reset_counts();

  EXPECT_EQ(offered(s.check()), c.offered);
  const std::size_t sent = s.server.body_bytes(std::string(kFeedPath));
  if (c.feed_sent_in_full) {
    EXPECT_GT(sent, 0u);
  } else {
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(s.server.requests(kSigPath), 0u);  // the copy's signature is used
  }
  // The copy now holds what the second check accepted, as a plain file.
  const std::optional<FeedCopy> copy = read_feed_copy(s.copy);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(fs::is_symlink(s.copy));
  EXPECT_NE(copy->feed.find(c.offered), std::string::npos);
  EXPECT_EQ(copy->signature.has_value(), c.signed_feed);
  EXPECT_EQ(copy->validators.etag, etag_of(copy->feed));

  // And the check after is answered from the copy again.
  s.server.reset_counts();
  EXPECT_EQ(offered(s.check()), c.offered);
  EXPECT_EQ(s.server.body_bytes(std::string(kFeedPath)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedCopyCheck, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(FeedCopy, AnExpiredCopyOnA304IsRefusedAsAnExpiredFeedIs) {
  Install s(true);
  const std::string expired = feed_of("1.2.0", true, 5, now_seconds() - 60);
  s.publish(expired, true);
  // The copy a check kept while the feed was still valid.
  fs::create_directories(s.tree.packages());
  fs::permissions(s.tree.packages(), fs::perms::owner_all);
  keep_feed_copy(s.copy, s.server.url() + std::string(kFeedPath), {etag_of(expired), ""},
                 expired, signature_of(expired));
  ASSERT_TRUE(read_feed_copy(s.copy));

  const Result<CheckOutcome> outcome = s.check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(outcome.error().to_string().starts_with("Release feed rejected: it expired at "))
      << outcome.error().to_string();
  EXPECT_EQ(s.server.statuses(), std::vector<std::string>{std::string(kFeedPath) + " 304"});

  // A copy kept for another server is not asked about.
  keep_feed_copy(s.copy, "http://127.0.0.1:1/releases.stable.json", {etag_of(expired), ""},
                 expired, signature_of(expired));
  s.server.reset_counts();
  ASSERT_FALSE(s.check());
  EXPECT_GT(s.server.body_bytes(std::string(kFeedPath)), 0u);
}

TEST(FeedCopy, ANewFeedWithTheOldSignatureIsFetchedOnceMoreAsAPair) {
  Install s(true);
  const std::string old_feed = feed_of("1.2.0", true, 5);
  s.publish(old_feed, true);
  ASSERT_EQ(offered(s.check()), "1.2.0");

  // Mid-upload: the new feed is there, the signature still the old one.
  s.publish(feed_of("1.3.0", true, 6), true);
  s.server.queue_signatures({signature_of(old_feed)});
  s.server.reset_counts();
  EXPECT_EQ(offered(s.check()), "1.3.0");
  EXPECT_EQ(s.server.requests(std::string(kFeedPath)), 2u);
  EXPECT_EQ(s.server.requests(kSigPath), 2u);
  EXPECT_NE(read_feed_copy(s.copy)->feed.find("1.3.0"), std::string::npos);

  // Twice in a row: the mismatch is reported, and the copy stays the last
  // accepted one.
  s.publish(feed_of("1.4.0", true, 7), true);
  const std::string stale = signature_of(feed_of("1.3.0", true, 6));
  s.server.queue_signatures({stale, stale});
  s.server.reset_counts();
  const Result<CheckOutcome> outcome = s.check();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("does not match its contents"), std::string::npos)
      << outcome.error().to_string();
  EXPECT_EQ(s.server.requests(std::string(kFeedPath)), 2u);
  EXPECT_EQ(s.server.requests(kSigPath), 2u);
  EXPECT_NE(read_feed_copy(s.copy)->feed.find("1.3.0"), std::string::npos);
}

TEST(FeedCopy, ReadsBackWhatItKeptAndNothingElse) {
  const testing::TempDir dir;
  const fs::path path = feed_copy_path(dir.path(), "beta/../x y");
  EXPECT_EQ(path.filename(), ".feed-copy.beta%2F..%2Fx%20y");
  keep_feed_copy(path, "https://h/releases.beta.json", {"W/\"1\"", "Mon, 14 Dec 2026 01:00:00 GMT"},
                 "{}", std::nullopt);
  const FeedCopy expected{"https://h/releases.beta.json",
                          {"W/\"1\"", "Mon, 14 Dec 2026 01:00:00 GMT"}, "{}", std::nullopt};
  EXPECT_EQ(read_feed_copy(path), expected);
  // Without a validator nothing could be asked: nothing is kept.
  drop_feed_copy(path);
  keep_feed_copy(path, "https://h/releases.beta.json", {}, "{}", std::nullopt);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quaystep
