/*
 * Tests the staged-rollout functions against large sets of generated staging ids. The share a
 * Percent or Ramp rollout admits is measured against the share it states, and cohorts must grow
 * with the share and be drawn anew for each version. Rollout and Withdrawn texts are read in valid
 * and invalid forms. A feed carrying both members must read as the same records as one without
 * them.
 */
#include "format/rollout.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/feed.h"
#include "format/freshness.h"

namespace quaystep {
namespace {

// Staging ids as the locator makes them: random UUID v4 texts.
std::vector<std::string> random_staging_ids(std::size_t count) {
  // A fixed seed gives the same ids on every run, so the measured shares, and any failure, repeat.
  std::mt19937_64 random(20261214);
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char text[40];
    const std::uint64_t a = random(), b = random();
    // Laid out as a version-4 UUID: the third group starts with 4, and 0x8000 with 14 random bits
    // sets the top bits of the fourth group to binary 10.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16 & 0xffff),
                  static_cast<unsigned>(a & 0xfff), static_cast<unsigned>(0x8000 | (b >> 48 & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    ids.emplace_back(text);
  }
  return ids;
}

// start and days stay 0, since the Percent kind ignores them.
Rollout percent(std::uint64_t value) {
  Rollout rollout;
  rollout.kind = Rollout::Kind::Percent;
  rollout.percent = value;
  return rollout;
}

TEST(Rollout, ShareTakenIsWithinOnePercentOfThePercent) {
  const std::vector<std::string> ids = random_staging_ids(100'000);
  std::vector<std::uint64_t> points;
  for (const std::string& id : ids) points.push_back(cohort_point(id, "1.4.0"));
  for (const std::uint64_t p : {0, 1, 5, 10, 25, 50, 75, 99, 100}) {
    std::size_t taken = 0;
    // Percent ignores the time, so 0 serves as now; each bool adds as 0 or 1.
    for (const std::uint64_t point : points) taken += rollout_admits(percent(p), point, 0);
    const double share = 100.0 * static_cast<double>(taken) / static_cast<double>(ids.size());
    EXPECT_NEAR(share, static_cast<double>(p), 1.0) << p << " %";
    // At the ends the count must be exact, not just near: 0 % admits no point and 100 % admits
    // every one.
    if (p == 0) {
      EXPECT_EQ(taken, 0u);
    }
    if (p == 100) {
      EXPECT_EQ(taken, ids.size());
    }
  }
}

TEST(Rollout, CohortsGrowWithTheShareAndDifferBetweenReleases) {
  const std::vector<std::string> ids = random_staging_ids(20'000);
  std::size_t in_both_releases = 0, in_first = 0;
  for (const std::string& id : ids) {
    const std::uint64_t point = cohort_point(id, "2.0.0");
    bool was_in = false;
    // Stepping p from 0 to 100 must never drop an install once admitted, since a point below p/100
    // of 2^64 is below every larger share.
    for (std::uint64_t p = 0; p <= 100; ++p) {
      const bool in = rollout_admits(percent(p), point, 0);
      ASSERT_FALSE(was_in && !in) << id << " left the cohort at " << p << " %";
      was_in = in;
    }
    // The same id drawn for 2.0.1 must land in the 10 % cohort about as often as any install,
    // which shows that the version changes the draw.
    const bool first = rollout_admits(percent(10), point, 0);
    in_first += first;
    in_both_releases += first && rollout_admits(percent(10), cohort_point(id, "2.0.1"), 0);
  }
  // Independent draws: about a tenth of the first cohort is in the second.
  EXPECT_NEAR(static_cast<double>(in_both_releases) / static_cast<double>(in_first), 0.1, 0.03);
}

TEST(Rollout, RampRisesFromZeroAtStartToEveryoneAfterItsDays) {
  Rollout ramp;
  ramp.kind = Rollout::Kind::Ramp;
  ramp.start = *parse_utc("2026-12-01T00:00:00Z");
  ramp.days = 10;
  const std::int64_t day = 86400;
  const std::vector<std::string> ids = random_staging_ids(20'000);
  struct Case {
    std::int64_t now;
    double percent;
  };
  // At start and before it the share is 0; after 1 and 5 of 10 days it is 10 and 50; from day 10
  // on everyone is admitted.
  for (const Case& c : {Case{ramp.start - day, 0}, Case{ramp.start, 0},
                        Case{ramp.start + 1 * day, 10}, Case{ramp.start + 5 * day, 50},
                        Case{ramp.start + 10 * day, 100}, Case{ramp.start + 30 * day, 100}}) {
    // Exact equality holds because 100 * elapsed / total divides evenly here, e.g. 100 * 86400 /
    // 864000 = 10.
    EXPECT_DOUBLE_EQ(rollout_percent(ramp, c.now), c.percent);
    std::size_t taken = 0;
    for (const std::string& id : ids) taken += rollout_admits(ramp, cohort_point(id, "3.0.0"), c.now);
    // The looser 1.5 bound covers sampling spread over 20000 ids; the failure message shows the
    // rollout as people see it.
    EXPECT_NEAR(100.0 * static_cast<double>(taken) / static_cast<double>(ids.size()), c.percent, 1.5)
        << describe_rollout(ramp, c.now);
  }
}

TEST(Rollout, ReadsEitherFormAndCallsAnythingElseMalformed) {
  using Kind = Rollout::Kind;
  struct Case {
    const char* json;
    Kind kind;
    std::uint64_t percent;
    std::uint64_t days;
  };
  // Member names match without case, and unknown members are ignored. Out-of-range, fractional,
  // quoted, overflowing or mixed-form values, a start without a time, a missing Days, an empty
  // object, null and an array are all Malformed, with percent and days left 0.
  const Case cases[] = {
      {"", Kind::Everyone, 0, 0},
      {R"({"Percent": 25})", Kind::Percent, 25, 0},
      {R"({"percent": 0})", Kind::Percent, 0, 0},
      {R"({"PERCENT": 100, "Other": [1, {"x": null}]})", Kind::Percent, 100, 0},
      {R"({"Start": "2026-12-01T00:00:00Z", "Days": 7})", Kind::Ramp, 0, 7},
      {R"({"start": "2026-12-01T00:00:00Z", "days": 3650})", Kind::Ramp, 0, 3650},
      {R"({"Percent": 101})", Kind::Malformed, 0, 0},
      {R"({"Percent": -1})", Kind::Malformed, 0, 0},
      {R"({"Percent": 2.5})", Kind::Malformed, 0, 0},
      {R"({"Percent": "25"})", Kind::Malformed, 0, 0},
      {R"({"Percent": 1e99999})", Kind::Malformed, 0, 0},
      {R"({"Percent": 25, "Days": 3})", Kind::Malformed, 0, 0},
      {R"({"Start": "2026-12-01", "Days": 7})", Kind::Malformed, 0, 0},
      {R"({"Start": "2026-12-01T00:00:00Z", "Days": 0})", Kind::Malformed, 0, 0},
      {R"({"Start": "2026-12-01T00:00:00Z"})", Kind::Malformed, 0, 0},
      {R"({})", Kind::Malformed, 0, 0},
      {"null", Kind::Malformed, 0, 0},
      {"[25]", Kind::Malformed, 0, 0},
  };
  for (const Case& c : cases) {
    const Rollout rollout = read_rollout(c.json);
    EXPECT_EQ(rollout.kind, c.kind) << c.json;
    EXPECT_EQ(rollout.percent, c.percent) << c.json;
    EXPECT_EQ(rollout.days, c.days) << c.json;
    if (c.kind == Kind::Malformed) {
      EXPECT_FALSE(rollout.problem.empty()) << c.json;
      // Point 0 at the latest time is the easiest install to admit, so its refusal means a
      // Malformed rollout admits no one.
      EXPECT_FALSE(rollout_admits(rollout, 0, INT64_MAX)) << c.json;
    }
  }
}

TEST(Rollout, WithdrawnListsVersionsOrRefuses) {
  EXPECT_EQ(read_withdrawn("").value(), std::vector<std::string>());
  EXPECT_EQ(read_withdrawn(R"(["1.2.0", "2.0.0-beta.1"])").value(),
            (std::vector<std::string>{"1.2.0", "2.0.0-beta.1"}));
  // A bare null, a bare string, a version without its patch, a number element and a null element
  // must each fail with an error naming the Withdrawn member.
  for (const char* bad : {"null", R"("1.2.0")", R"(["1.2"])", R"([1])", R"([null])"}) {
    Result<std::vector<std::string>> read = read_withdrawn(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_NE(read.error().to_string().find("Withdrawn"), std::string::npos);
  }
}

// The new members cost an older reader nothing: the records read as without
// them, whatever the members hold, while a FeedDocument shows them as written.
TEST(Rollout, FeedMembersAreIgnoredByTheRecordReader) {
  const std::string plain =
      R"({"Assets": [{"PackageId": "app", "Version": "1.0.0", "Type": "Full", "FileName": "a"},)"
      R"( {"PackageId": "app", "Version": "1.1.0", "Type": "Full", "FileName": "b"}]})";
  struct Case {
    std::string json;
    std::string rollout;    // of the second asset, as shown
    std::string withdrawn;  // as shown
  };
  // The cases vary member case and position, hide brackets inside a string, and give an unreadable
  // number; a Rollout of 1e99999 and the non-array Withdrawn values are expected to show as
  // "null".
  const Case cases[] = {
      {R"({"Withdrawn": ["1.0.0"], "Assets": [{"PackageId": "app", "Version": "1.0.0", "Type": "Full", "FileName": "a"},)"
       R"( {"PackageId": "app", "Version": "1.1.0", "Type": "Full", "FileName": "b", "Rollout": {"Percent": 25}}]})",
       R"({"Percent": 25})", R"(["1.0.0"])"},
      {R"({"Assets": [{"PackageId": "app", "Version": "1.0.0", "Type": "Full", "FileName": "a"},)"
       R"( {"PackageId": "app", "rollout": {"Days": "x", "s": "}]{"}, "Version": "1.1.0", "Type": "Full", "FileName": "b"}], "withdrawn": 7})",
       R"({"Days": "x", "s": "}]{"})", "null"},
      {R"({"Assets": [{"PackageId": "app", "Version": "1.0.0", "Type": "Full", "FileName": "a"},)"
       R"( {"PackageId": "app", "Version": "1.1.0", "Type": "Full", "FileName": "b", "Rollout": 1e99999}], "Withdrawn": null})",
       "null", "null"},
  };
  const QuaystepAssetFeed expected = read_feed(plain).value();
  for (const Case& c : cases) {
    Result<QuaystepAssetFeed> feed = read_feed(c.json);
    ASSERT_TRUE(feed) << feed.error().to_string();
    EXPECT_EQ(*feed, expected);
    FeedDocument document{ReceivedText(c.json)};
    std::vector<std::string> rollouts;
    ASSERT_TRUE(document.read([&](std::size_t, const AssetView& asset) {
      rollouts.emplace_back(asset.Rollout);
    }));
    // The first asset carries no Rollout member, so its text is empty.
    EXPECT_EQ(rollouts, (std::vector<std::string>{"", c.rollout})) << c.json;
    EXPECT_EQ(document.withdrawn(), c.withdrawn) << c.json;
  }
}

}  // namespace
}  // namespace quaystep
