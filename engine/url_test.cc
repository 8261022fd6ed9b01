#include "engine/url.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaystep {
namespace {

// ---------------------------------------------------------------------------
// Conformance: every case of the shared URL test data.

// One case of urltestdata.json. Expected getter values are absent for
// failure cases; `origin` may be absent for success cases too.
struct ConformanceCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::string relative_to;  // "", "non-opaque-path-base" or "any-base"
  std::map<std::string, std::string> expected;  // getter name -> value
};

// Cases whose result differs because the ICU on this system (72, Unicode
// 15.0) implements an older UTS #46 than the one the test data follows.
// Each must still differ: a listed case that starts to pass fails the test,
// so the list only ever shrinks.
struct ExpectedDifference {
  std::string_view input;
  std::string_view reason;
};
constexpr std::string_view kMappedAceLabel =
    "ICU 72 refuses an xn-- label whose Punycode decodes to mapped (compatibility) "
    "characters; the later UTS #46 of the data accepts it";
constexpr ExpectedDifference kExpectedDifferences[] = {
    {"http://10.0.0.xn--pokxncvks", kMappedAceLabel},
    {"http://a.b.c.XN--pokxncvks", kMappedAceLabel},
    {"http://10.0.0.xN--pokxncvks", kMappedAceLabel},
    {"file://xn--/p",
     "ICU 72 refuses the empty Punycode label \"xn--\"; the later UTS #46 of the data "
     "accepts it"},
};

std::string test_data_path() {
  if (const char* env = std::getenv("URL_TEST_DATA"); env != nullptr && *env != '\0') return env;
  return QUAYSTEP_TESTDATA_DIR "/url/urltestdata.json";
}

std::vector<ConformanceCase> load_cases(const std::string& path, std::string& error) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto status = parser.load(path).get(document); status != simdjson::SUCCESS) {
    error = "cannot read " + path + ": " + simdjson::error_message(status);
    return {};
  }
  std::vector<ConformanceCase> cases;
  for (simdjson::dom::element item : document.get_array()) {
    simdjson::dom::object object = item.get_object();
    ConformanceCase c;
    c.input = std::string(object["input"].get_string().value());
    if (!object["base"].is_null()) c.base = std::string(object["base"].get_string().value());
    if (object["failure"].error() == simdjson::SUCCESS) c.failure = true;
    std::string_view relative_to;
    if (object["relativeTo"].get(relative_to) == simdjson::SUCCESS)
      c.relative_to = std::string(relative_to);
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname",
                            "port", "pathname", "search", "hash", "origin"}) {
      std::string_view value;
      if (object[key].get(value) == simdjson::SUCCESS) c.expected[key] = std::string(value);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Parses from a heap buffer of exactly the input's size, so that the
// sanitizers catch any read past the end.
std::expected<Url, std::string> parse_exact(std::string_view input, const Url* base) {
  auto buffer = std::make_unique<char[]>(input.size());
  std::memcpy(buffer.get(), input.data(), input.size());
  return parse_url(std::string_view(buffer.get(), input.size()), base);
}

std::string getter(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "host") return url.host();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  return url.origin();
}

// Runs one case; gives "" when it behaves as the data says, else what went
// wrong.
std::string run_case(const ConformanceCase& c) {
  std::optional<Url> base;
  if (c.base) {
    auto parsed = parse_exact(*c.base, nullptr);
    if (!parsed) return "base does not parse: " + parsed.error();
    base = std::move(*parsed);
  }
  auto url = parse_exact(c.input, base ? &*base : nullptr);
  if (c.failure) {
    if (url) return "parsed, expected failure: " + url->href();
    return "";
  }
  if (!url) return "failed: " + url.error();
  std::string mismatches;
  for (const auto& [name, value] : c.expected) {
    const std::string actual = getter(*url, name);
    if (actual != value) mismatches += name + " is \"" + actual + "\", expected \"" + value + "\"\n";
  }
  if (mismatches.empty()) {
    // Serializing is idempotent: the href reads back as itself.
    auto again = parse_url(url->href());
    if (!again) return "href does not parse again: " + again.error();
    if (again->href() != url->href()) return "href changes on reparse: " + again->href();
  }
  return mismatches;
}

const ExpectedDifference* find_difference(std::string_view input) {
  for (const ExpectedDifference& d : kExpectedDifferences) {
    if (d.input == input) return &d;
  }
  return nullptr;
}

TEST(UrlConformance, EveryCaseOfTheSharedData) {
  std::string error;
  const std::vector<ConformanceCase> cases = load_cases(test_data_path(), error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GT(cases.size(), 600u);
  for (const ConformanceCase& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\" base " + (c.base ? "\"" + *c.base + "\"" : "null"));
    const std::string outcome = run_case(c);
    if (const ExpectedDifference* d = find_difference(c.input)) {
      EXPECT_NE(outcome, "") << "listed as a difference (" << d->reason
                             << ") but now passes: remove it from kExpectedDifferences";
    } else {
      EXPECT_EQ(outcome, "");
    }
  }
}

// The runners also use each input that fails without a base as a base URL,
// which must be refused. Those marked relativeTo parse against a base (the
// runners' document URL): at least one of an http, https or file base.
TEST(UrlConformance, FailuresWithoutBaseAreRefusedAsBase) {
  std::string error;
  const std::vector<ConformanceCase> cases = load_cases(test_data_path(), error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<Url> hierarchical_bases;
  for (const char* base : {"http://example.org/dir/f", "https://example.org/dir/f", "file:///dir/f"})
    hierarchical_bases.push_back(parse_url(base).value());
  const Url opaque_base = parse_url("sc:opaque").value();
  for (const ConformanceCase& c : cases) {
    if (!c.failure || c.base) continue;
    SCOPED_TRACE("input \"" + c.input + "\" relativeTo \"" + c.relative_to + "\"");
    if (find_difference(c.input)) continue;
    // A base is a parsed Url, so an input that does not parse alone can
    // never become one.
    auto as_base = parse_exact(c.input, nullptr);
    EXPECT_FALSE(as_base) << as_base->href();
    if (c.relative_to == "non-opaque-path-base" || c.relative_to == "any-base") {
      EXPECT_TRUE(std::ranges::any_of(hierarchical_bases, [&](const Url& base) {
        return parse_exact(c.input, &base).has_value();
      }));
    }
    if (c.relative_to == "any-base") {
      EXPECT_TRUE(parse_exact(c.input, &opaque_base));
    }
  }
}

}  // namespace
}  // namespace quaystep
