/*
 * Checks parse_version, the Version order, parse_version_or_error and is_core_below against fixed
 * tables of texts. Ordering is tested pairwise over ascending chains, parsing by every field, the
 * identifier split and the round trip through to_string, refusal by the exact error text, and the
 * is_core_below shortcut against the full parse it stands in for. Each test loops over its table
 * under SCOPED_TRACE, so a failure names the text at fault.
 */
#include "format/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quaystep {
namespace {

// Parses text a test takes as valid; a failure is recorded with the parser's message, and an
// all-zero Version comes back so the loop goes on over the remaining cases.
Version must_parse(std::string_view text) {
  auto version = parse_version(text);
  EXPECT_TRUE(version.has_value()) << text << ": " << version.error();
  return version ? *version : Version{};
}

// Each list ascends strictly; every earlier entry is below every later one.
const std::vector<std::vector<std::string>> kAscendingChains = {
    {"1.0.0", "1.0.1", "1.1.0-beta", "1.1.0", "1.1.0+1", "1.1.0+2", "1.1.0+a"},
    {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
     "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
    {"0.0.0", "0.0.1", "0.1.0", "0.9.9", "0.10.0", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
    // Build metadata: numeric by value, below alphanumeric, byte order, length.
    {"1.0.0", "1.0.0+0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+10.0",
     "1.0.0+10.a", "1.0.0+A", "1.0.0+a", "1.0.0+a.1", "1.0.0+a.b", "1.0.0+b"},
    // Pre-release decides before build metadata does.
    {"1.0.0-alpha+z", "1.0.0-alpha.1", "1.0.0-alpha.1+build", "1.0.0-rc.1+9", "1.0.0"},
    // Numeric identifiers beyond 64 bits compare by value, below letters.
    {"1.0.0-2", "1.0.0-18446744073709551615", "1.0.0-99999999999999999999", "1.0.0-0a",
     "1.0.0-A", "1.0.0-a", "1.0.0-a-1", "1.0.0-beta-11", "1.0.0-beta-2"},
    {"18446744073709551614.99.99", "18446744073709551615.0.0", "18446744073709551615.0.1"},
};

// Every pair (i, j) of one chain, the diagonal included, must compare as its indexes do: in the
// first chain "1.1.0+1" at index 4 must be above "1.1.0" at index 3, and == may hold only where i
// equals j, so no two texts in a chain may be equal.
TEST(Version, OrdersChainsStrictly) {
  for (const auto& chain : kAscendingChains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        SCOPED_TRACE(chain[i] + " vs " + chain[j]);
        const Version a = must_parse(chain[i]);
        const Version b = must_parse(chain[j]);
        EXPECT_EQ(a <=> b, i <=> j);
        EXPECT_EQ(a == b, i == j);
      }
    }
  }
}

// One accepted text and each part it must yield; pre_ids and build_ids are compared by content
// with the views pre_identifiers and build_identifiers return.
struct ValidCase {
  const char* text;
  std::uint64_t major, minor, patch;
  const char* pre;
  const char* build;
  std::vector<std::string_view> pre_ids;
  std::vector<std::string_view> build_ids;
};

TEST(Version, ParsesPartsAndDisplaysAsWritten) {
  const ValidCase cases[] = {
      {"0.0.0", 0, 0, 0, "", "", {}, {}},
      {"10.20.30", 10, 20, 30, "", "", {}, {}},
      {"9999999999999999999.0.1000000000000000000", 9999999999999999999ull, 0,
       1000000000000000000ull, "", "", {}, {}},
      {"1.2.3-0", 1, 2, 3, "0", "", {"0"}, {}},
      {"1.2.3-0a.1", 1, 2, 3, "0a.1", "", {"0a", "1"}, {}},
      {"1.2.3+001.-", 1, 2, 3, "", "001.-", {}, {"001", "-"}},
      {"1.0.0-x-y-z.--+b.0", 1, 0, 0, "x-y-z.--", "b.0", {"x-y-z", "--"}, {"b", "0"}},
      {"18446744073709551615.0.18446744073709551615", 18446744073709551615ull, 0,
       18446744073709551615ull, "", "", {}, {}},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Version v = must_parse(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.pre, c.pre);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.pre_identifiers(), c.pre_ids);
    EXPECT_EQ(v.build_identifiers(), c.build_ids);
    // The text must come back byte for byte, so "1.2.3+001.-" keeps leading zeros, which build
    // metadata may have and numeric pre-release identifiers may not.
    EXPECT_EQ(to_string(v), c.text);
  }
}

struct InvalidCase {
  // A std::string rather than a C string, so the case with an embedded NUL keeps all 8 of its
  // bytes.
  std::string text;
  const char* error;
};

// The messages name the part where reading stopped and quote a printable offending character,
// while any other is shown as two hex digits such as 0x0a or 0xc3.
TEST(Version, RefusesWhatIsNotStrictSemver) {
  const InvalidCase cases[] = {
      {"", "empty version text"},
      {"1", "missing minor version"},
      {"1.0", "missing patch version"},
      {"1.0.", "missing patch version"},
      {"1..0", "unexpected character '.' in minor version"},
      {"v1.0.0", "unexpected character 'v' in major version"},
      {"-1.0.0", "unexpected character '-' in major version"},
      {"01.0.0", "leading zero in major version"},
      {"1.01.0", "leading zero in minor version"},
      {"1.0.00", "leading zero in patch version"},
      {"1.0.0-", "empty identifier in pre-release"},
      {"1.0.0-01", "leading zero in numeric pre-release identifier"},
      {"1.0.0-a.00", "leading zero in numeric pre-release identifier"},
      {"1.0.0+", "empty identifier in build metadata"},
      {"1.0.0-a+", "empty identifier in build metadata"},
      {"1.0.0-+a", "empty identifier in pre-release"},
      {"1.0.0-a..b", "empty identifier in pre-release"},
      {"1.0.0-a.", "empty identifier in pre-release"},
      {"1.0.0+a..b", "empty identifier in build metadata"},
      {"1.0.0+.a", "empty identifier in build metadata"},
      {"1.0.0+a+b", "unexpected character '+' in build metadata"},
      {"1.0.0-a_b", "unexpected character '_' in pre-release"},
      {"1.0.0-\xC3\xA9", "unexpected character 0xc3 in pre-release"},
      {" 1.0.0", "unexpected character ' ' in major version"},
      {"1.0.0 ", "unexpected character ' ' after patch version"},
      {"1.0.0\n", "unexpected character 0x0a after patch version"},
      {std::string("1.0.0+a\0", 8), "unexpected character 0x00 in build metadata"},
      {"1.0.0.0", "unexpected character '.' after patch version"},
      {"1,0.0", "unexpected character ',' after major version"},
      {"18446744073709551616.0.0", "major version does not fit in 64 bits"},
      {"1.0.99999999999999999999", "patch version does not fit in 64 bits"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_version(c.text);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error(), c.error);
  }
}

// The Error's text is expected to be the parser's message behind a "Semver parse error: " prefix.
TEST(Version, ParseFailureBecomesSemverError) {
  const Result<Version> bad = parse_version_or_error("1.0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Semver);
  EXPECT_EQ(bad.error().to_string(), "Semver parse error: missing patch version");
  const Result<Version> good = parse_version_or_error("1.2.3-rc.1");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(to_string(*good), "1.2.3-rc.1");
}

// The shortcut may only say "below" of a text that parses below the
// version or does not parse, and should say it of plain older releases.
TEST(Version, CoreBelowNeverContradictsTheParse) {
  const char* const texts[] = {
      "1.2.3",  "1.2.3-beta.1", "1.2.3+build", "1.2.4-rc", "0.9.99", "1.1.99999",
      "01.2.3", "1.02.3",       "1.2",         "1.2.",     "1..3",   "v1.2.3",
      "1.2.3x", "1.2.3 ",       "",            "-1.2.3",   "1.2.3-", "99999999999999999999.0.0",
      "1.2.99999999999999999999", "18446744073709551616.0.0", "1.2.3.4"};
  const char* const versions[] = {"1.2.4", "1.2.3", "2.0.0-rc.1", "0.0.0", "1.2.4-beta"};
  for (const char* v : versions) {
    const Version version = *parse_version(v);
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + " against " + v);
      // Only a "below" answer is checked against the parse; false is always allowed, since the
      // caller then parses.
      if (!is_core_below(text, version)) continue;
      const auto parsed = parse_version(text);
      EXPECT_TRUE(!parsed || *parsed < version);
    }
  }
  // Against 1.2.4 the first differing leading number decides: "1.2.3x" gives 3 below 4 and counts
  // although it would not parse, and "0.x" is settled by 0 below 1 before the bad minor part.
  const Version newest = *parse_version("1.2.4");
  for (const char* older :
       {"1.2.3", "1.2.3-beta.1", "1.2.3+build", "0.9.99", "1.1.99999", "0.x", "1.2.3x"}) {
    EXPECT_TRUE(is_core_below(older, newest)) << older;
  }
  // Nothing is told when the leading numbers all match ("1.2.4-rc", "1.2.4x"), when the first
  // difference is larger ("10.0", "1.3.0", the 20-digit patch) or when the text ends first
  // ("1.2").
  for (const char* not_told :
       {"1.2.4-rc", "1.2.4", "1.3.0", "1.2", "1.2.4x", "10.0", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(is_core_below(not_told, newest)) << not_told;
  }
}

}  // namespace
}  // namespace quaystep
