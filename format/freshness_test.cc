/*
 * Tests the freshness functions table by table. The tables cover UTC text parsing and formatting,
 * the reading of Expires and Serial under the feed reader's name rules, and the reading and
 * byte-exact comparison of PackageId and Channel. They also cover the expiry and serial rules
 * against an accepted record, and the record files on disk: their names, their mode and how they
 * handle symbolic links. Each case runs under SCOPED_TRACE, so a failure names its input.
 */
#include "format/freshness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quaystep {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Two differing digests, both in the only form parse_record reads back: 64 upper-case hex digits.
const std::string kDigestA(64, 'A');
const std::string kDigestB(64, 'B');

TEST(UtcTime, ReadsOnlyTheOneFormAndOnlyRealTimes) {
  const struct {
    const char* text;
    // Besides the good times, the refused cases cover a day that timegm would move (29 February of
    // 2023, which is not a leap year, while 2024's passes), hour 24, month 13, a missing or
    // lower-case 'Z', an offset, a blank for 'T', a year before 1970, a non-digit and empty text.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-20T06:00:00Z", 1797746400},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2026-12-20T24:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-20T06:00:00", std::nullopt},
      {"2026-12-20T06:00:00+00:00", std::nullopt},
      {"2026-12-20 06:00:00Z", std::nullopt},
      {"2026-12-20t06:00:00z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2026-1a-20T06:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every time that parses must also format back to the same text, so the two functions agree on
    // the one form.
    EXPECT_EQ(parse_utc(c.text), c.seconds);
    if (c.seconds) {
      // E.g. 0 gives "1970-01-01T00:00:00Z", and parsing that text gives 0 again.
      EXPECT_EQ(format_utc(*c.seconds), c.text);
    }
  }
}

TEST(FeedFreshnessMembers, ReadLikeTheFeedReaderAndRefuseWrongTypes) {
  // 86400 seconds after the epoch is "1970-01-02T00:00:00Z". 18446744073709551615 is the largest
  // uint64 and reads; one more is refused as larger. A huge negative is still reported as
  // negative, and 1e400 as not a whole number. Numbers in members that are not read, even nested
  // ones, may be any size.
  const struct {
    const char* json;
    std::optional<std::int64_t> expires;
    std::optional<std::uint64_t> serial;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"Assets":[]})", std::nullopt, std::nullopt, nullptr},
      {R"({"Assets":[],"Expires":"1970-01-02T00:00:00Z","Serial":7})", 86400, 7, nullptr},
      {R"({"EXPIRES":"1970-01-01T00:00:01Z","serial":18446744073709551615})", 1,
       18446744073709551615u, nullptr},
      // Of names equal but for case, the last in byte order wins ("serial").
      {R"({"serial":2,"Serial":1})", std::nullopt, 2, nullptr},
      {R"({"Serial":1,"Serial":3})", std::nullopt, 3, nullptr},
      {R"({"Serial":-1})", std::nullopt, std::nullopt, "negative"},
      {R"({"Serial":1.5})", std::nullopt, std::nullopt, "whole number"},
      {R"({"Serial":"1"})", std::nullopt, std::nullopt, "whole number"},
      {R"({"Expires":1797746400})", std::nullopt, std::nullopt, "not a string"},
      {R"({"Expires":"next week"})", std::nullopt, std::nullopt, "not a UTC time"},
      {R"([1,2])", std::nullopt, std::nullopt, "not a JSON object"},
      {R"({"Serial":1)", std::nullopt, std::nullopt, "not a JSON object"},
      // Members the reader does not use count for their syntax only, as in
      // the feed reader: no number is too large for them.
      {R"({"BuildNumber":20261213174501123456,"Weight":1e400,"Serial":2,)"
       R"("Expires":"1970-01-01T00:00:03Z","Assets":[{"Size":1e999999}]})",
       3, 2, nullptr},
      {R"({"Nested":{"a":[-1e400,{"Serial":-5}]},"Serial":4})", std::nullopt, 4, nullptr},
      {R"({"Serial":20261213174501123456})", std::nullopt, std::nullopt,
       "Serial is larger than 18446744073709551615"},
      {R"({"Serial":18446744073709551616})", std::nullopt, std::nullopt, "Serial is larger"},
      {R"({"Serial":-20261213174501123456})", std::nullopt, std::nullopt, "Serial is negative"},
      {R"({"Serial":1e400})", std::nullopt, std::nullopt, "Serial is not a whole number"},
      {R"({"Serial":7.0})", std::nullopt, std::nullopt, "Serial is not a whole number"},
      {R"({"Serial":null})", std::nullopt, std::nullopt, "Serial is not a whole number"},
      {R"({"Weight":1e400,"Serial":1,})", std::nullopt, std::nullopt, "not a JSON object"},
      // Escaped names match as they read.
      {R"({"Ser\u0069al":9})", std::nullopt, 9, nullptr},
      // The identity members are not freshness: their form is not judged.
      {R"({"PackageId":1,"Channel":null,"Serial":3})", std::nullopt, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Errors are matched as substrings, so a case names only the telling part of the message.
    auto read = read_feed_freshness(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->expires, c.expires);
    EXPECT_EQ(read->serial, c.serial);
  }
}

TEST(SignedFeedClaims, IdentityMembersAreStringsMatchedLikeFeedMembers) {
  // Both identity members read as strings under the same name rules as Serial: any case, escapes
  // decoded, and of one name twice the later.
  const struct {
    const char* json;
    std::optional<std::string> package_id;
    std::optional<std::string> channel;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"PackageId":"App","Channel":"stable","Serial":1})", "App", "stable", nullptr},
      {R"({"packageid":"a","CHANNEL":"b"})", "a", "b", nullptr},
      {R"({"Assets":[]})", std::nullopt, std::nullopt, nullptr},
      // Of names alike but for case, the last in byte order; of one name
      // twice, the later.
      {R"({"packageId":"late","PackageId":"early","Channel":"x","Channel":"y"})", "late", "y",
       nullptr},
      // KELVIN SIGN lower-cases to 'k', as the feed reader sees it.
      {"{\"Pac\u212Aageid\":\"kelvin\"}", "kelvin", std::nullopt, nullptr},
      {R"({"Channel":"st\u0061ble"})", std::nullopt, "stable", nullptr},
      {R"({"PackageId":7})", std::nullopt, std::nullopt, "PackageId is not a string"},
      {R"({"Channel":["stable"]})", std::nullopt, std::nullopt, "Channel is not a string"},
      {R"({"Channel":"x","Serial":-1})", std::nullopt, std::nullopt, "Serial is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto claims = read_signed_feed_claims(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(claims);
      // Compared whole here, unlike the substring check above, because these messages name the
      // member exactly.
      EXPECT_EQ(claims.error(), c.error);
      continue;
    }
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->package_id, c.package_id);
    EXPECT_EQ(claims->channel, c.channel);
  }
}

TEST(SignedFeedClaims, IdentityIsComparedByteForByteAndNamesBothSides) {
  // Freshness stays empty; identity_problem looks only at the two identity members.
  const auto claims = [](std::optional<std::string> id, std::optional<std::string> channel) {
    SignedFeedClaims c;
    c.package_id = std::move(id);
    c.channel = std::move(channel);
    return c;
  };
  const struct {
    SignedFeedClaims claims;
    const char* problem;  // nullptr: the feed is this install's
  } cases[] = {
      {claims("App", "stable"), nullptr},
      {claims("app", "stable"), "its PackageId is \"app\", expected \"App\""},
      {claims("Other", "stable"), "its PackageId is \"Other\", expected \"App\""},
      {claims("App", "beta"), "its Channel is \"beta\", expected \"stable\""},
      {claims("App", "stable "), "its Channel is \"stable \", expected \"stable\""},
      {claims(std::nullopt, "stable"), "it carries no PackageId, expected \"App\""},
      {claims("App", std::nullopt), "it carries no Channel, expected \"stable\""},
      {claims("App\n", "stable"), "its PackageId is \"App\\n\", expected \"App\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem ? c.problem : "match");
    // The install expects PackageId "App" on channel "stable". "app" and "stable " show that
    // neither case nor a trailing blank is forgiven, and "App\n" shows the newline quoted as \n in
    // the message.
    const std::optional<std::string> problem = identity_problem(c.claims, "App", "stable");
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      EXPECT_EQ(problem, c.problem);
    }
  }
}

TEST(FeedFreshnessRules, ExpiryAndSerialAgainstTheRecord) {
  // 1000 seconds is 1970-01-01T00:16:40Z, the time named in the expiry message.
  const std::int64_t now = 1000;
  const AcceptedFeed record{5, kDigestA};
  // The cases show that Expires 1000 counts as expired at now 1000. Expiry is checked before the
  // serial (999 with serial 6). A higher serial passes with any digest, and serial 5 passes again
  // when its digest matches, even in lower case. Serial 5 with digest B, or serial 4, is refused.
  const struct {
    FeedFreshness feed;
    std::string_view digest;
    std::optional<AcceptedFeed> accepted;
    const char* problem;  // nullptr: fresh
  } cases[] = {
      {{1001, 1}, kDigestA, std::nullopt, nullptr},
      {{1000, 1}, kDigestA, std::nullopt, "expired at 1970-01-01T00:16:40Z"},
      {{std::nullopt, 1}, kDigestA, std::nullopt, "Expires and Serial"},
      {{1001, std::nullopt}, kDigestA, std::nullopt, "Expires and Serial"},
      {{1001, 6}, kDigestB, record, nullptr},
      {{1001, 5}, kDigestA, record, nullptr},                      // fetched again
      {{1001, 5}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", record, nullptr},
      {{1001, 5}, kDigestB, record, "serial 5 was already accepted with other contents"},
      {{1001, 4}, kDigestB, record, "serial 4 is lower than 5"},
      {{999, 6}, kDigestB, record, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem ? c.problem : "fresh");
    const std::optional<std::string> problem = freshness_problem(c.feed, c.digest, c.accepted, now);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(AcceptedFeedRecord, RoundTripsPerChannelAndNeverFollowsLinks) {
  TempDir dir;
  const fs::path packages = dir.path() / "a" / "packages";  // made on first write
  // The packages directory does not exist yet; the first write must create it.
  const fs::path stable = accepted_feed_path(packages, "stable");
  EXPECT_EQ(stable.filename(), ".feed-serial.stable");
  // '/' is percent-encoded as %2F and the blank as %20, so the channel stays one file name.
  EXPECT_EQ(accepted_feed_path(packages, "beta/x y").filename(), ".feed-serial.beta%2Fx%20y");

  // Before any write there is no record to read.
  EXPECT_EQ(read_accepted_feed(stable), std::nullopt);
  ASSERT_TRUE(write_accepted_feed(stable, {3, kDigestA}));
  ASSERT_TRUE(write_accepted_feed(stable, {4, kDigestB}));
  // The second write replaces the first, so only serial 4 with digest B remains.
  EXPECT_EQ(read_accepted_feed(stable), (AcceptedFeed{4, kDigestB}));
  // The file holds exactly the one line that parse_record expects.
  EXPECT_EQ(testing::read_file(stable), "4 " + kDigestB + "\n");
  // Each channel has its own file, so writing "stable" leaves "beta" without a record.
  EXPECT_EQ(read_accepted_feed(accepted_feed_path(packages, "beta")), std::nullopt);

  // A link planted at the record's name is neither read through nor
  // written through: the write replaces the link itself.
  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_TRUE(testing::write_file(elsewhere, "9 " + kDigestA + "\n"));
  const fs::path linked = accepted_feed_path(packages, "linked");
  fs::create_symlink(elsewhere, linked);
  // The link's target holds a valid record with serial 9, so reading nothing here shows that the
  // target was not read.
  EXPECT_EQ(read_accepted_feed(linked), std::nullopt);
  ASSERT_TRUE(write_accepted_feed(linked, {1, kDigestB}));
  EXPECT_FALSE(fs::is_symlink(linked));
  // The target keeps its old bytes after the write.
  EXPECT_EQ(testing::read_file(elsewhere), "9 " + kDigestA + "\n");

  // Written for its owner only.
  struct stat status {};
  ASSERT_EQ(::stat(stable.c_str(), &status), 0);
  // Only the owner may read and write the file: 0600.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Each text breaks one rule of parse_record. "" and "x " lack the line end, "4\n" has no blank,
  // "short" is not 64 digits, and "-1" is not digits.
  for (const char* garbage : {"", "4\n", "x " , "4 short\n", "-1 AAAA\n"}) {
    ASSERT_TRUE(testing::write_file(stable, garbage));
    EXPECT_EQ(read_accepted_feed(stable), std::nullopt) << garbage;
  }
}

TEST(AcceptedFeedRecord, EachKeyAndChannelHasItsOwnNameApartFromTheOldPerChannelOne) {
  // Only paths are built here; nothing under "/p" is touched.
  const fs::path packages = "/p";
  const fs::path record = key_accepted_feed_path(packages, "stable", "0123456789abcdef");
  EXPECT_EQ(record, "/p/.feed-key-serial.0123456789abcdef.stable");
  EXPECT_EQ(key_accepted_feed_path(packages, "beta/x y", "0123456789abcdef").filename(),
            ".feed-key-serial.0123456789abcdef.beta%2Fx%20y");
  // Another key id gives another name for the same channel.
  EXPECT_NE(key_accepted_feed_path(packages, "stable", "fedcba9876543210"), record);
  // No channel's old record takes a per-key record's name.
  EXPECT_NE(accepted_feed_path(packages, "0123456789abcdef.stable"), record);
  EXPECT_NE(accepted_feed_path(packages, "key-serial.0123456789abcdef.stable"), record);
}

}  // namespace
}  // namespace quaystep
