// The update check of an install that holds trusted keys, against one
// signed release set served over loopback, changed one way per case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "format/freshness.h"
#include "engine/manager.h"
#include "testing/manager_test_util.h"
#include "format/signature.h"
#include "base/text.h"
#include "testing/http_server.h"

namespace quaystep {
namespace {

using manager_test::app_fields;
using manager_test::InstallTree;
namespace fs = std::filesystem;

constexpr std::string_view kFeedPath = "/releases.stable.json";

// Whether `text` holds the parts of `pattern` between its '*'s, in order:
// a '*' stands for what differs from run to run (a port, a staging id).
bool matches_in_order(std::string_view text, std::string_view pattern) {
  // `at` only moves forward, so each part of the pattern must start after the end of the one
  // before it. The text need not start with the first part or end with the last one, so a pattern
  // without '*' is a plain substring search. This is why error fragments such as "does not match
  // its contents" work as patterns.
  std::size_t at = 0;
  for (std::size_t start = 0;;) {
    const std::size_t star = pattern.find('*', start);
    // When no '*' is left, `star` is npos and the count passes the end, which substr cuts back to
    // the rest of the pattern. For example, "a*b" against "xaYb": part "a" is found at 1 and `at`
    // becomes 2, then part "b" is found at 3 and the match is true.
    const std::string_view part = pattern.substr(start, star - start);
    at = text.find(part, at);
    if (at == std::string_view::npos) return false;
    at += part.size();
    if (star == std::string_view::npos) return true;
    start = star + 1;
  }
}

// The same seed always gives the same key, so a key written to the key file and a key used for
// signing agree whenever their numbers agree.
PrivateKey key_from(std::uint8_t fill) {
  PrivateKey key;
  key.seed.fill(fill);
  return key;
}

// Whole Unix seconds from the system clock, the unit the feed's Expires is written in and compared
// against.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Files by path; every request is answered from here, query ignored.
class ReleaseServer {
 public:
  // Replaces any bytes already held at that path, so a test can swap the feed between two checks.
  void put(std::string_view path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[std::string(path)] = std::move(bytes);
  }
  void remove(std::string_view path) {
    std::lock_guard lock(mutex_);
    files_.erase(std::string(path));
  }
  // The origin the manager is pointed at. Every file is served below it at the same path that was
  // given to put.
  std::string url() const { return server_.origin(); }
  // The request targets the server has seen, each with its query. The tests use them to prove
  // which files were asked for, and in what order.
  std::vector<std::string> targets() const { return server_.targets(); }

 private:
  void answer(testing::HttpConnection& connection) {
    // The manager appends a query (localVersion, id, stagingId), so only the part before '?' is
    // looked up. "/releases.stable.json.sig?..." therefore finds the ".sig" entry.
    const std::string path = connection.target().substr(0, connection.target().find('?'));
    // The same mutex as put and remove, so a lookup never sees the map half-changed.
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    connection.send(it == files_.end() ? testing::http_response(404, "not found")
                                       : testing::http_response(200, it->second));
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  // Declared last, so it is built after the map and mutex its handler uses, and destroyed before
  // them.
  testing::LocalHttpServer server_{[this](testing::HttpConnection& c) { answer(c); }};
};

// The release set every case starts from: installed 1.0.0 of App on
// stable, a feed for both offering full 1.2.0 with both digests, valid for a
// day, serial 5, signed by key 1.
struct SignedSet {
  // One full package of 1.2.0, newer than the installed 1.0.0, so the unchanged set makes the
  // check report an update.
  std::vector<QuaystepAsset> assets{manager_test::asset_for(
      manager_test::full_package_bytes("1.2.0"), "App-1.2.0-full.nupkg", "1.2.0", "Full")};
  std::int64_t expires = now_seconds() + 24 * 3600;
  std::uint64_t serial = 5;
  // The default feed carries serial 5, so records at 6 reject it, and records at 4, or at 5 with
  // the same bytes, let it pass.
  bool freshness_members = true;  // false: neither Expires nor Serial
  std::optional<std::string> package_id = "App";
  std::optional<std::string> channel = "stable";
  std::string extra_members;                     // written after the others as they are
  std::vector<std::uint8_t> signing_keys{1};     // one line of the .sig each, in order
  std::vector<std::uint8_t> installed_keys{1};   // empty: no key file
  std::map<std::uint8_t, AcceptedFeed> records;  // accepted before the check, by key
  std::optional<AcceptedFeed> channel_record;    // the per-channel record of older installs
  // When the check succeeds: the key it reports, and the keys whose records
  // then hold this feed (default: that key alone).
  std::uint8_t proven_by = 1;
  // Left empty by most cases. The test then fills it with proven_by alone before checking the
  // records.
  std::vector<std::uint8_t> recorded;

  std::string feed() const {
    // The members are spliced in after the feed_json output, so `{...}` becomes
    // `{...,"Expires":"...","Serial":5,"PackageId":"App","Channel":"stable"}`. This relies on that
    // output ending in its closing brace.
    std::string json = manager_test::feed_json(assets);
    json.pop_back();  // the closing brace
    if (freshness_members) {
      json += ",\"Expires\":\"" + format_utc(expires) + "\",\"Serial\":" + std::to_string(serial);
    }
    if (package_id) json += ",\"PackageId\":\"" + *package_id + "\"";
    if (channel) json += ",\"Channel\":\"" + *channel + "\"";
    // The extra members are put in verbatim, so they must begin with their own comma, as every
    // case's string does.
    return json + extra_members + "}";
  }
};

struct Served {
  std::string feed;
  std::optional<std::string> signature;  // nullopt: not served
};

// change_set runs before anything is written or signed. change_served runs after signing, so any
// byte it alters in the feed no longer matches the signature.
struct TrustCase {
  const char* name;
  std::function<void(SignedSet&)> change_set;
  std::function<void(Served&)> change_served;
  // A fragment that may hold '*', compared with matches_in_order rather than with equality.
  const char* error;  // nullptr: the check finds the update
};

void no_change(SignedSet&) {}
void as_served(Served&) {}

std::string signature_line(std::string_view bytes, std::uint8_t key) {
  // Signs exactly the given bytes with the seed's key. The results are dereferenced without a
  // check, so signing is assumed to succeed. Lines for several keys are joined by plain
  // concatenation.
  return format_signature(*sign_message(bytes, key_from(key)));
}

// Names each key's record file and is what the check reports as the key that proved a feed.
std::string id_of(std::uint8_t key) { return key_id(*public_key_of(key_from(key))); }

// Serial 5, like the default feed, but with a digest that is not the served feed's. The record
// therefore claims that serial for other bytes.
const AcceptedFeed kOtherFeed5{5, std::string(64, 'A')};
// Serial 6, one above the default feed's 5, so a feed checked against it is a replay.
const AcceptedFeed kFeed6{6, std::string(64, 'A')};

// Each case alters the set or the served bytes in one way and names either the expected error
// fragment or success.
const TrustCase kCases[] = {
    {"valid", no_change, as_served, nullptr},
    {"one byte of the feed changed", no_change,
     [](Served& s) { s.feed[s.feed.find("1.2.0")] = '2'; },
     "Release feed rejected: its signature by key "},
    {"signed by a key the install does not hold", [](SignedSet& s) { s.signing_keys = {3}; },
     as_served, ", which this install does not trust"},
    {"two keys installed, signed by the new one",
     [](SignedSet& s) {
       // Key 2 alone signs, so only key 2's record should take the feed, and key 1 stays without a
       // record.
       s.installed_keys = {1, 2};
       s.signing_keys = {2};
       s.proven_by = 2;
     },
     as_served, nullptr},
    {"missing signature", no_change, [](Served& s) { s.signature.reset(); },
     "Release feed rejected: its signature could not be fetched: Network error: Http error: "
     "http status: 404 for http://127.0.0.1:*/releases.stable.json.sig?localVersion=1.0.0&id=App&"
     "stagingId=* (publish it with \"quaystep sign\")"},
    {"malformed signature", no_change, [](Served& s) { s.signature = "ed25519 nonsense\n"; },
     "Release feed rejected: its signature is malformed: line 1: "},
    {"expired", [](SignedSet& s) { s.expires = now_seconds() - 60; }, as_served,
     "Release feed rejected: it expired at "},
    {"a lower serial than accepted", [](SignedSet& s) { s.records = {{1, kFeed6}}; }, as_served,
     "Release feed rejected: its serial 5 is lower than 6, already accepted"},
    {"the same serial with other bytes", [](SignedSet& s) { s.records = {{1, kOtherFeed5}}; },
     as_served, "Release feed rejected: its serial 5 was already accepted with other contents"},
    {"an asset with SHA1 only", [](SignedSet& s) { s.assets[0].SHA256.clear(); }, as_served,
     "Release feed rejected: asset \"App-1.2.0-full.nupkg\" carries no SHA256 digest"},
    {"signed feed without a serial", [](SignedSet& s) { s.freshness_members = false; },
     as_served,
     "Release feed rejected: a signed feed must carry the members Expires and Serial"},
    {"no key file: feeds are taken as they come",
     [](SignedSet& s) { s.installed_keys.clear(); },
     [](Served& s) { s.signature.reset(); }, nullptr},

    // Members the feed reader passes over are syntax only, as without keys.
    {"members beyond any number range",
     [](SignedSet& s) {
       // BuildNumber exceeds 64 bits and 1e400 exceeds the range of a double. Success shows such
       // members are never turned into numbers.
       s.extra_members = R"(,"BuildNumber":20261213174501123456,"Weight":1e400)";
     },
     as_served, nullptr},
    {"a serial beyond 64 bits",
     [](SignedSet& s) {
       // The automatic members are turned off so that Serial can be written by hand.
       // 20261213174501123456 is above 2^64 - 1, the bound the error names.
       s.freshness_members = false;
       s.extra_members = ",\"Expires\":\"" + format_utc(s.expires) +
                         R"(","Serial":20261213174501123456)";
     },
     as_served, "Release feed rejected: Serial is larger than 18446744073709551615"},

    // A signed feed serves only the application and channel it names.
    {"another channel's feed", [](SignedSet& s) { s.channel = "beta"; }, as_served,
     "Release feed rejected: its Channel is \"beta\", expected \"stable\""},
    {"another application's feed", [](SignedSet& s) { s.package_id = "Other"; }, as_served,
     "Release feed rejected: its PackageId is \"Other\", expected \"App\""},
    {"the id in other letter case", [](SignedSet& s) { s.package_id = "app"; }, as_served,
     "Release feed rejected: its PackageId is \"app\", expected \"App\""},
    {"no PackageId", [](SignedSet& s) { s.package_id.reset(); }, as_served,
     "Release feed rejected: it carries no PackageId, expected \"App\""},
    {"no Channel", [](SignedSet& s) { s.channel.reset(); }, as_served,
     "Release feed rejected: it carries no Channel, expected \"stable\""},

    // Signature files of several lines, one per key.
    {"a line by an unknown key before the trusted one",
     [](SignedSet& s) { s.signing_keys = {3, 1}; }, as_served, nullptr},
    {"a trusted key's line that does not verify, another that does",
     [](SignedSet& s) {
       // change_served gives key 1 a line over other bytes, so only key 2's line verifies, and key
       // 2 is reported and recorded.
       s.installed_keys = {1, 2};
       s.signing_keys = {1, 2};
       s.proven_by = 2;
     },
     [](Served& s) { s.signature = signature_line("other", 1) + signature_line(s.feed, 2); },
     nullptr},
    {"both keys sign: both record",
     [](SignedSet& s) {
       // Both lines verify and both records take the feed, while the reported key stays key 1, the
       // default proven_by.
       s.installed_keys = {1, 2};
       s.signing_keys = {1, 2};
       s.recorded = {1, 2};
     },
     as_served, nullptr},
    {"only unknown keys", [](SignedSet& s) { s.signing_keys = {3, 4}; }, as_served,
     "Release feed rejected: it is signed by keys "},
    {"a trusted key's line that does not verify beside an unknown key's",
     [](SignedSet& s) { s.signing_keys = {3, 1}; },
     [](Served& s) { s.signature = signature_line(s.feed, 3) + signature_line("other", 1); },
     "does not match its contents"},
    {"nine lines", [](SignedSet& s) { s.signing_keys.assign(9, 1); }, as_served,
     "Release feed rejected: its signature is malformed: more than 8 lines"},
    {"a signature file over 4096 bytes", no_change,
     [](Served& s) { s.signature = *s.signature + std::string(4096, '\n'); },
     "Release feed rejected: its signature could not be fetched: Network error: Http error: "
     "response body is larger than 4096 bytes"},

    // Serials are kept per key.
    {"a stolen key's huge serial does not hold back the key after it",
     [](SignedSet& s) {
       // Key 1 is gone from the key file. Its record at the largest serial must not block key 2,
       // which has no record of its own.
       s.records = {{1, {UINT64_MAX, std::string(64, 'F')}}};
       s.installed_keys = {2};
       s.signing_keys = {2};
       s.proven_by = 2;
     },
     as_served, nullptr},
    {"a key still listed keeps its replay protection",
     [](SignedSet& s) {
       // The feed is signed by key 1 alone, which is still installed, so key 1's record at 6
       // refuses serial 5 even though key 2 is trusted too.
       s.records = {{1, kFeed6}};
       s.installed_keys = {1, 2};
     },
     as_served, "Release feed rejected: its serial 5 is lower than 6, already accepted"},
    // During a rotation: the feed signed by the old and the new key, replayed
    // once the new key alone has signed a newer one.
    {"a feed of both keys replayed once one of them signed a newer one",
     [](SignedSet& s) {
       // Key 1 has no record, yet key 2's record at 6 refuses the feed. A single signing key's
       // replay check is enough to reject it.
       s.records = {{2, kFeed6}};
       s.installed_keys = {1, 2};
       s.signing_keys = {1, 2};
     },
     as_served, "Release feed rejected: its serial 5 is lower than 6, already accepted"},
    {"the record of older installs holds for every key",
     [](SignedSet& s) {
       // Key 2 has no record of its own, so the per-channel record at 6 is what refuses serial 5.
       s.channel_record = kFeed6;
       s.installed_keys = {1, 2};
       s.signing_keys = {2};
     },
     as_served, "Release feed rejected: its serial 5 is lower than 6, already accepted"},
    {"the record of older installs is carried over to every trusted key",
     [](SignedSet& s) {
       // The per-channel record at 4 is below 5, so the feed passes. Key 2 then holds the feed,
       // and key 1 is expected to hold a copy of that old record.
       s.channel_record = AcceptedFeed{4, std::string(64, 'A')};
       s.installed_keys = {1, 2};
       s.signing_keys = {2};
       s.proven_by = 2;
     },
     as_served, nullptr},
    {"the record of older installs goes once a feed passes it",
     [](SignedSet& s) {
       // The default key 1 signs. Its only limit is the per-channel record at 4, so the feed
       // passes, and key 2 keeps its record at 6.
       s.channel_record = AcceptedFeed{4, std::string(64, 'A')};
       s.records = {{2, kFeed6}};
       s.installed_keys = {1, 2};
     },
     as_served, nullptr},
};

// The records of accepted feeds in `packages`, by file name.
std::map<std::string, std::string> records_in(const fs::path& packages) {
  std::map<std::string, std::string> records;
  // The error_code overload keeps a missing directory from throwing; the loop then runs zero times
  // and the map is empty.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(packages, ec)) {
    const std::string name = entry.path().filename();
    // Only names starting with ".feed-" are read, so other files in packages never count as
    // records.
    if (name.starts_with(".feed-")) records[name] = manager_test::read_file(entry.path());
  }
  return records;
}

class SignedCheck : public ::testing::TestWithParam<TrustCase> {};

TEST_P(SignedCheck, RefusesWhatIsNotProvenBeforeAnyDownload) {
  const TrustCase& c = GetParam();
  SignedSet set;
  c.change_set(set);
  InstallTree tree(app_fields("1.0.0"));
  // An empty list writes no key file at all. That differs from an empty file, which the key-file
  // tests below expect to refuse every feed.
  if (!set.installed_keys.empty()) {
    // A comment line comes first, so the parser must pass over it. One formatted public key per
    // installed seed follows.
    std::string key_file = "# trusted release keys\n";
    for (const std::uint8_t seed : set.installed_keys) {
      key_file += format_public_key(*public_key_of(key_from(seed)));
    }
    manager_test::write_file_or_die(tree.bin() / kTrustedKeysFileName, key_file);
  }
  for (const auto& [key, record] : set.records) {
    ASSERT_TRUE(write_accepted_feed(key_accepted_feed_path(tree.packages(), "stable", id_of(key)),
                                    record));
  }
  // Computed even when nothing is written, so the success path can assert that no file is left at
  // this path.
  const fs::path channel_record = accepted_feed_path(tree.packages(), "stable");
  if (set.channel_record) {
    ASSERT_TRUE(write_accepted_feed(channel_record, *set.channel_record));
  }
  // Taken after every record is written. A rejected check must leave exactly this map.
  const std::map<std::string, std::string> records_before = records_in(tree.packages());

  // The signature starts as an empty string rather than nullopt, so the loop can append lines, and
  // nine keys give nine lines.
  Served served{set.feed(), std::string()};
  for (const std::uint8_t key : set.signing_keys) {
    *served.signature += signature_line(served.feed, key);
  }
  c.change_served(served);
  ReleaseServer server;
  server.put(kFeedPath, served.feed);
  // Without a signature no ".sig" path exists, and the server answers it with 404.
  if (served.signature) server.put(std::string(kFeedPath) + ".sig", *served.signature);

  const UpdateManager manager = manager_test::manager_for(tree, server.url());
  Result<CheckOutcome> outcome = manager.check_for_updates();
  if (c.error != nullptr) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(matches_in_order(outcome.error().to_string(), c.error))
        << outcome.error().to_string();
    // Nothing but the feed and its signature was asked for, and the records
    // of accepted feeds are as they were.
    for (const std::string& target : server.targets()) {
      // Each allowed target carries a query. Any other path, such as a package download, fails the
      // case.
      EXPECT_TRUE(target.starts_with(std::string(kFeedPath) + "?") ||
                  target.starts_with(std::string(kFeedPath) + ".sig?"))
          << target;
    }
    EXPECT_EQ(records_in(tree.packages()), records_before);
    return;
  }
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<UpdateFound>(*outcome));
  // The reported asset must be the one the feed offered, digests included.
  EXPECT_EQ(std::get<UpdateFound>(*outcome).info.TargetAsset, set.assets[0]);

  const std::vector<std::string> targets = server.targets();
  if (set.installed_keys.empty()) {
    // Without keys the check makes a single request. Only the feed is fetched, and no record is
    // written.
    EXPECT_EQ(targets.size(), 1u);  // today's one request: no signature asked for
    EXPECT_TRUE(records_in(tree.packages()).empty());
    Result<CheckedFeed> feed = manager.get_checked_release_feed();
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->trust, std::nullopt);
    return;
  }
  // The signature is asked for with the feed's own query, after the feed.
  ASSERT_EQ(targets.size(), 2u);
  // For "/releases.stable.json?localVersion=1.0.0&..." the second target must be
  // "/releases.stable.json.sig?localVersion=1.0.0&...", with the same query after ".sig".
  const std::size_t query = targets[0].find('?');
  EXPECT_EQ(targets[1], targets[0].substr(0, query) + ".sig" + targets[0].substr(query));

  // The keys that passed hold this feed; other records are as they were,
  // and the per-channel record of older installs is gone.
  if (set.recorded.empty()) set.recorded = {set.proven_by};
  for (const std::uint8_t key : set.installed_keys) {
    SCOPED_TRACE("key " + std::to_string(key));
    // Only installed keys are checked. A record kept for a key no longer in the key file is not
    // compared here.
    const bool recorded = std::ranges::find(set.recorded, key) != set.recorded.end();
    // A key that took the feed holds serial 5 with the served bytes' digest. Otherwise it keeps
    // its earlier record, or else the per-channel record copied to it, or none. In the carry-over
    // case, key 1 ends with {4, 64 'A's}.
    const std::optional<AcceptedFeed> expected =
        recorded ? std::optional(AcceptedFeed{5, sha256_hex(served.feed)})
        : set.records.contains(key) ? std::optional(set.records.at(key))
                                    : set.channel_record;
    EXPECT_EQ(read_accepted_feed(key_accepted_feed_path(tree.packages(), "stable", id_of(key))),
              expected);
  }
  // Present or not before, the per-channel record must be gone once a signed feed has passed.
  EXPECT_FALSE(fs::exists(channel_record));
  // Fetching the same feed again is no replay.
  Result<CheckedFeed> again = manager.get_checked_release_feed();
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->trust);
  EXPECT_EQ(again->trust->key_id, id_of(set.proven_by));
  EXPECT_EQ(again->trust->serial, 5u);
  EXPECT_EQ(again->trust->expires, set.expires);
}

INSTANTIATE_TEST_SUITE_P(OneReleaseSet, SignedCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             // Only letters and digits are kept, as gtest parameter names require:
                             // "nine lines" becomes "ninelines". The cast avoids passing a
                             // negative char to isalnum, which is undefined.
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(SignedCheckKeyFile, APresentButUnusableKeyFileRefusesEveryFeed) {
  // These are an empty file, one holding only a comment, and one holding a line that is no key.
  // None yields a key, and each must refuse rather than act as if no keys were installed.
  for (const char* text : {"", "# no key here\n", "not a key\n"}) {
    SCOPED_TRACE(text);
    InstallTree tree(app_fields("1.0.0"));
    manager_test::write_file_or_die(tree.bin() / kTrustedKeysFileName, text);
    ReleaseServer server;
    // No ".sig" is served. The check must fail on the key file before either file is fetched.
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

// Only nothing at all at the key file's name means "no keys": whatever else
// is there and gives no keys refuses every feed, with the reason, before the
// server is asked.
TEST(SignedCheckKeyFile, AnythingButAnAbsentKeyFileKeepsSignaturesRequired) {
  const struct {
    const char* name;
    std::function<void(const fs::path& key_file)> make;
    const char* reason;
  } cases[] = {
      {"a link that leads nowhere",
       [](const fs::path& k) { fs::create_symlink(k.parent_path() / "gone.pub", k); },
       ": it is a symbolic link to nothing that can be opened: "},
      {"a link to itself", [](const fs::path& k) { fs::create_symlink(k.filename(), k); },
       ": it is a symbolic link to nothing that can be opened: "},
      {"a directory", [](const fs::path& k) { fs::create_directory(k); }, ": it is a directory"},
      {"a link to a directory",
       [](const fs::path& k) { fs::create_directory_symlink(k.parent_path(), k); },
       ": it is a directory"},
      {"a FIFO", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
       ": it is not a regular file"},
      {"a file over 64 KiB",
       [](const fs::path& k) {
         // A valid key followed by 64 KiB of '#' puts the file over the limit, so even a usable
         // key in it is refused.
         manager_test::write_file_or_die(
             k, format_public_key(*public_key_of(key_from(1))) + std::string(64 * 1024, '#'));
       },
       " (too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree(app_fields("1.0.0"));
    const fs::path key_file = tree.bin() / kTrustedKeysFileName;
    c.make(key_file);
    // What an install without keys would take: an unsigned feed.
    ReleaseServer server;
    // Unsigned, without Expires or Serial, and with no ".sig". Only the refusal keeps the check
    // from accepting it.
    server.put(kFeedPath, manager_test::feed_json(SignedSet().assets));
    const UpdateManager manager = manager_test::manager_for(tree, server.url());
    const std::string expected = "Release feed rejected: the trusted key file " +
                                 display_path(key_file) + " cannot be read" + c.reason;
    Result<CheckOutcome> outcome = manager.check_for_updates();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().starts_with(expected)) << outcome.error().to_string();
    // Fetching the feed alone is refused with the same reason, not only the full check.
    Result<QuaystepAssetFeed> feed = manager.get_release_feed();
    ASSERT_FALSE(feed);
    EXPECT_TRUE(feed.error().to_string().starts_with(expected)) << feed.error().to_string();
    EXPECT_TRUE(server.targets().empty());
  }
}

TEST(SignedCheckKeyFile, AFileThatCannotBeReadKeepsSignaturesRequired) {
  // With all permission bits cleared, the read still succeeds for root, so the case could not
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  InstallTree tree(app_fields("1.0.0"));
  const fs::path key_file = tree.bin() / kTrustedKeysFileName;
  manager_test::write_file_or_die(key_file, format_public_key(*public_key_of(key_from(1))));
  // The file holds a valid key but cannot be opened, which must not read as "no keys".
  fs::permissions(key_file, fs::perms::none);
  ReleaseServer server;
  server.put(kFeedPath, manager_test::feed_json(SignedSet().assets));
  Result<CheckOutcome> outcome = manager_test::manager_for(tree, server.url()).check_for_updates();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Release feed rejected: the trusted key file " +
                                             display_path(key_file) +
                                             " cannot be read: Permission denied (os error 13)");
  EXPECT_TRUE(server.targets().empty());
}

TEST(SignedCheckKeyFile, ALinkToARegularFileIsFollowed) {
  InstallTree tree(app_fields("1.0.0"));
  const fs::path real = tree.bin() / "keys" / "release.pub";
  manager_test::write_file_or_die(real, format_public_key(*public_key_of(key_from(1))));
  // The link's target is relative, so it resolves against bin, the directory the link sits in.
  fs::create_symlink("keys/release.pub", tree.bin() / kTrustedKeysFileName);
  const SignedSet set;
  ReleaseServer server;
  server.put(kFeedPath, set.feed());
  // Key 1 signs the exact feed bytes, so the keys reached through the link must verify it.
  server.put(std::string(kFeedPath) + ".sig", signature_line(set.feed(), 1));
  Result<CheckOutcome> outcome = manager_test::manager_for(tree, server.url()).check_for_updates();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(std::holds_alternative<UpdateFound>(*outcome));

  // The same link with an unsigned feed: the keys it leads to count.
  server.put(kFeedPath, manager_test::feed_json(set.assets));
  outcome = manager_test::manager_for(tree, server.url()).check_for_updates();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().to_string().starts_with("Release feed rejected: its signature"))
      << outcome.error().to_string();
}

}  // namespace
}  // namespace quaystep
